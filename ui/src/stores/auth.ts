// The signed-in session. The session token lives in memory only and is never written to web
// storage; the API client reads it at the moment of each request.
//
// `hydrate` brings the store in line with the stored session: no stored token, signed out; the
// account endpoint accepting the token, signed in. Only a refusal (401) that one refresh did not
// cure deletes the stored tokens. An outage (a 5xx, no gateway configured, the API unreachable
// after five attempts) keeps the token and marks the session unverified with the reason: the
// shell lets the user in and offers a retry, because an outage must never sign anyone out.
// Concurrent calls share one run.

import { create } from "zustand";
import { getApiBase, withPageSession } from "../client/api";
import { invokeCommand } from "../client/bridge";
import { failureText, logger } from "../client/logger";
import { queryClient } from "../client/queryClient";
import { holdSessionToken } from "../client/sessionToken";
import { readAccount, type Account } from "../client/records";
import { useProjectStore } from "./stores";

export type { Account };

interface AuthState {
  account: Account | null;
  sessionToken: string | null;
  isAuthenticated: boolean;
  isLoading: boolean;
  // Why the stored session could not be checked (null when it was, or when there is none).
  verificationError: string | null;
  setSession: (token: string, account: Account | null) => void;
  clearSession: () => void;
  setLoading: (loading: boolean) => void;
  hydrate: () => Promise<void>;
  validateSession: () => Promise<void>;
  logout: () => Promise<void>;
}

export const ME_ATTEMPTS = 5;
export const LOGOUT_TIMEOUT_MS = 3000;
export const ME_PATH = "/api/v1/internal/account/me";
export const LOGOUT_PATH = "/api/v1/internal/account/logout";

// The wait after failed attempt n (from 0): 250, 500, 1000, 2000 ms.
export function meRetryDelay(attempt: number): number {
  return Math.min(250 * 2 ** attempt, 2000);
}

let sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));
export function setAuthSleepForTests(fn: (ms: number) => Promise<void>): void {
  sleep = fn;
}

async function accountHeaders(token: string | null): Promise<Record<string, string>> {
  const headers: Record<string, string> = { "Content-Type": "application/json" };
  if (token) headers["Authorization"] = `Bearer ${token}`;
  return withPageSession(headers);
}

async function askMe(token: string): Promise<Response> {
  const base = await getApiBase();
  return fetch(base + ME_PATH, { method: "GET", headers: await accountHeaders(token) });
}

// What a failed answer says, for the retry notice: the server's message when it gave one.
async function answerReason(response: Response): Promise<string> {
  try {
    const text = await response.text();
    const parsed = JSON.parse(text) as { error?: { message?: unknown } | unknown };
    const error = parsed?.error as { message?: unknown } | string | undefined;
    if (error && typeof error === "object" && typeof error.message === "string") return error.message;
    if (typeof error === "string") return error;
    return text || `status ${response.status}`;
  } catch {
    return `status ${response.status}`;
  }
}

// Extra clean-ups that sign-out runs after emptying the cache (the guided flow registers its
// conversation reset here), in registration order.
const signOutCleanups: (() => void)[] = [];
export function registerSignOutCleanup(cleanup: () => void): void {
  signOutCleanups.push(cleanup);
}

let hydration: Promise<void> | null = null;

export const useAuthStore = create<AuthState>()((set, get) => {
  const signedOut = () =>
    set({ sessionToken: null, account: null, isAuthenticated: false, verificationError: null });

  async function runHydrate(): Promise<void> {
    let stored: string | null;
    try {
      stored = await invokeCommand<string | null>("get_session_token");
    } catch (failure) {
      logger.error("ui::auth", "hydrate aborted: keychain unavailable", { error: failureText(failure) });
      set({ isLoading: false });
      return;
    }
    if (!stored) {
      set({ isLoading: false, verificationError: null });
      return;
    }
    set({ sessionToken: stored });
    try {
      let response: Response | null = null;
      let lastFailure: unknown = null;
      for (let attempt = 0; attempt < ME_ATTEMPTS; attempt += 1) {
        try {
          response = await askMe(stored);
          break;
        } catch (failure) {
          lastFailure = failure;
          if (attempt < ME_ATTEMPTS - 1) await sleep(meRetryDelay(attempt));
        }
      }
      if (!response) {
        logger.warn("ui::auth", "hydrate /me unreachable after retries; keeping cached state", {
          error: failureText(lastFailure),
        });
        set({ verificationError: "the application did not answer" });
        return;
      }
      if (response.status === 401) {
        let fresh: string | null = null;
        try {
          fresh = await invokeCommand<string | null>("refresh_session_token");
        } catch (failure) {
          logger.warn("ui::auth", "token refresh failed", { error: failureText(failure) });
        }
        if (fresh) {
          set({ sessionToken: fresh });
          response = await askMe(fresh);
        }
      }
      if (response.status === 401) {
        logger.warn("ui::auth", "Session expired, logging out");
        await invokeCommand("clear_session_token").catch((failure) => {
          logger.error("ui::auth", "clear_session_token failed", { error: failureText(failure) });
          throw failure;
        });
        signedOut();
        return;
      }
      if (response.status < 200 || response.status > 299) {
        // An outage, not a verdict on the session: the token stays.
        const reason = await answerReason(response);
        logger.warn("ui::auth", "session check failed; keeping the stored session", { status: response.status, error: reason });
        set({ verificationError: reason });
        return;
      }
      set({
        account: readAccount(JSON.parse(await response.text())),
        isAuthenticated: true,
        verificationError: null,
      });
    } catch (failure) {
      logger.warn("ui::auth", "hydrate failed, using cached state", { error: failureText(failure) });
    }
  }

  return {
    account: null,
    sessionToken: null,
    isAuthenticated: false,
    isLoading: false,
    verificationError: null,
    setSession: (sessionToken, account) => set({ sessionToken, account, isAuthenticated: true, verificationError: null }),
    clearSession: signedOut,
    setLoading: (isLoading) => set({ isLoading }),
    hydrate: () => {
      if (hydration) return hydration;
      const run = runHydrate().finally(() => {
        if (hydration === run) hydration = null;
      });
      hydration = run;
      return run;
    },
    validateSession: () => get().hydrate(),
    logout: async () => {
      const token = get().sessionToken;
      try {
        const controller = new AbortController();
        const timer = setTimeout(() => controller.abort(), LOGOUT_TIMEOUT_MS);
        try {
          const base = await getApiBase();
          await fetch(base + LOGOUT_PATH, { method: "POST", headers: await accountHeaders(token), signal: controller.signal });
        } finally {
          clearTimeout(timer);
        }
      } catch (failure) {
        logger.warn("ui::auth", "logout API call failed (best-effort)", { error: failureText(failure) });
      }
      try {
        await invokeCommand("clear_session_token");
      } catch (failure) {
        logger.error("ui::auth", "clear_session_token failed", { error: failureText(failure) });
      }
      try {
        queryClient.clear();
        for (const cleanup of signOutCleanups) cleanup();
        useProjectStore.getState().clearProject();
      } catch (failure) {
        logger.warn("ui::auth", "logout store cleanup failed", { error: failureText(failure) });
      }
      set({ account: null, sessionToken: null, isAuthenticated: false, isLoading: false, verificationError: null });
    },
  };
});

// The request layer reads the token from its holder, kept in step with the store however the
// store's state changes.
useAuthStore.subscribe((state) => holdSessionToken(state.sessionToken));
