// The page's connection to the application that served it.
//
// The launch address hands the page the local token in its fragment ("#token=..."). The token
// leaves the address bar at once and stays in this page's memory only: it is never written to
// web storage and never sent. With it the page opens a session of this run of the application:
// the application first proves it holds the token (an HMAC of the page's fresh nonce), then the
// page proves it does (an HMAC of the application's challenge), and the application answers a
// session. The session is what every call carries ("X-Quorvane-Page-Session") and what this
// tab's session storage keeps, so a reload stays connected while the application runs.
//
// Whoever answers at the page's address must prove itself again each time the page loses its
// connection (or is reloaded) before it gets the session: with the token when the page holds
// it, else by proving it knows the session, named only by its SHA-256. A program that takes the
// address while the application is stopped receives nonces and digests, nothing that opens the
// API; and a session lives only as long as the application's run, so whatever such a program
// read from the tab is refused once the application is back. Proofs name the page's whole origin
// (scheme, host and port), so a relay at another address cannot pass the application's proofs on.
//
// A tab with neither the token nor a session its application still knows is not connected:
// `usePageConnection` says so, and the shell tells the user where the address with the token
// is. Calls made then reject with NotConnectedError. Opening the launch address in such a tab
// changes only its fragment: the tab takes the token from it at once and connects. A network
// failure during the hand-shake rejects as fetch does (a TypeError), so the caller treats it as
// the application being away.
//
// Code the page fetches after its start (a panel, an editor, a worker) comes from whoever
// answers at the page's address: `afterProof` holds such a load until that server has proven
// itself since the connection was last lost, so a program that took the address meanwhile never
// runs code inside the page.

import { create } from "zustand";
import { BRIDGE_TOKEN_KEY, PAGE_SESSION_KEY, readSession, removeSession, writeSession } from "../stores/storageKeys";
import { AppUnreachableError, PROBE_MS, isNetworkFailure, reportUnreachable, useConnectionStore, whenReachable } from "./connection";

export const PAGE_SESSION_HEADER = "X-Quorvane-Page-Session";
export const CHALLENGE_PATH = "/__shell/session/challenge";
export const SESSION_PATH = "/__shell/session";
// The guard's refusal code: the session (or token) sent is not this application's.
export const REFUSED_CODE = "missing_or_invalid_local_token";

const HEX64 = /^[0-9a-f]{64}$/;

export class NotConnectedError extends Error {
  constructor() {
    super("This tab is not connected to Quorvane");
    this.name = "NotConnectedError";
  }
}

export function isNotConnected(failure: unknown): boolean {
  return failure instanceof NotConnectedError;
}

interface PageConnection {
  // False once the tab has no way left to reach its application.
  connected: boolean;
}

export const usePageConnection = create<PageConnection>(() => ({ connected: true }));

let captured = false;
let launchToken: string | null = null;
let session: string | null = null;
// Whether the server at the page's address has proven itself since the connection was last lost.
let verified = false;
let pending: Promise<string> | null = null;

// A lost connection means whoever answers next must prove itself again.
useConnectionStore.subscribe((state) => {
  if (!state.reachable) verified = false;
});

// The token of the launch address's fragment.
export function tokenFromFragment(hash: string): string | null {
  const fragment = hash.startsWith("#") ? hash.slice(1) : hash;
  const token = new URLSearchParams(fragment).get("token");
  return token && token.length > 0 ? token : null;
}

// The fragment without its token: "" when nothing else was in it.
function fragmentWithoutToken(hash: string): string {
  const params = new URLSearchParams(hash.startsWith("#") ? hash.slice(1) : hash);
  params.delete("token");
  const rest = params.toString();
  return rest ? `#${rest}` : "";
}

// The token of the address bar's fragment, taken into memory and out of the address; null when
// the fragment holds none.
function takeTokenFromAddress(): string | null {
  const fromAddress = tokenFromFragment(window.location.hash);
  if (!fromAddress) return null;
  const { pathname, search, hash } = window.location;
  try {
    window.history.replaceState(window.history.state, "", pathname + search + fragmentWithoutToken(hash));
  } catch {
    // an address that cannot be rewritten keeps its fragment; the page still works
  }
  return fromAddress;
}

// The launch address opened again in this tab: only its fragment changed, so the page is not
// loaded afresh. A tab that was not connected connects with the token now; one that was keeps
// the token for its next hand-shake.
function onAddressChanged(): void {
  const fresh = takeTokenFromAddress();
  if (!fresh) return;
  launchToken = fresh;
  if (!usePageConnection.getState().connected) {
    verified = false;
    usePageConnection.setState({ connected: true });
  }
}

// Takes the token out of the launch address into memory and the session out of this tab's
// storage (once per page; later calls do nothing), and listens for the launch address opened
// again in this tab.
export function capturePageToken(): void {
  if (captured) return;
  captured = true;
  if (typeof window === "undefined") return;
  // An older page kept the token itself in the tab's storage: it goes.
  removeSession(BRIDGE_TOKEN_KEY);
  launchToken = takeTokenFromAddress();
  window.addEventListener("hashchange", onAddressChanged);
  const stored = readSession(PAGE_SESSION_KEY);
  session = stored && HEX64.test(stored) ? stored : null;
  if (!launchToken && !session) usePageConnection.setState({ connected: false });
}

// What the proofs name: the origin this page was served from, as the application reads it from
// the page's requests.
function pageOrigin(): string {
  return window.location.origin;
}

function hex(bytes: ArrayBuffer | Uint8Array): string {
  return Array.from(bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes), (b) => b.toString(16).padStart(2, "0")).join("");
}

function randomHex(): string {
  const bytes = new Uint8Array(32);
  crypto.getRandomValues(bytes);
  return hex(bytes);
}

async function hmacHex(key: string, message: string): Promise<string> {
  const encoder = new TextEncoder();
  const imported = await crypto.subtle.importKey("raw", encoder.encode(key), { name: "HMAC", hash: "SHA-256" }, false, ["sign"]);
  return hex(await crypto.subtle.sign("HMAC", imported, encoder.encode(message)));
}

async function sha256Hex(text: string): Promise<string> {
  return hex(await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text)));
}

async function post(path: string, body: unknown): Promise<unknown> {
  const response = await fetch(path, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
  if (!response.ok) return null;
  try {
    return (await response.json()) as unknown;
  } catch {
    return null;
  }
}

function member(value: unknown, name: string): string | null {
  if (typeof value !== "object" || value === null) return null;
  const found = (value as Record<string, unknown>)[name];
  return typeof found === "string" ? found : null;
}

// Whether the server proves it knows the session (named by its digest only).
async function serverKnows(held: string, origin: string): Promise<boolean> {
  const nonce = randomHex();
  const answer = await post(CHALLENGE_PATH, { nonce, session: await sha256Hex(held) });
  const proof = member(answer, "proof");
  return proof !== null && proof === (await hmacHex(held, `quorvane-page-session\n${origin}\n${nonce}`));
}

// A new session from a server that first proved it holds the token; null when it did not.
async function openWithToken(token: string, origin: string): Promise<string | null> {
  const nonce = randomHex();
  const answer = await post(CHALLENGE_PATH, { nonce });
  const proof = member(answer, "proof");
  const challenge = member(answer, "challenge");
  if (proof === null || challenge === null || !HEX64.test(challenge)) return null;
  if (proof !== (await hmacHex(token, `quorvane-page-server\n${origin}\n${nonce}`))) return null;
  const opened = await post(SESSION_PATH, { challenge, proof: await hmacHex(token, `quorvane-page-client\n${origin}\n${challenge}`) });
  const fresh = member(opened, "session");
  return fresh !== null && HEX64.test(fresh) ? fresh : null;
}

function forgetSession(): void {
  session = null;
  verified = false;
  removeSession(PAGE_SESSION_KEY);
}

async function establish(): Promise<string> {
  if (typeof crypto === "undefined" || !crypto.subtle) {
    usePageConnection.setState({ connected: false });
    throw new NotConnectedError();
  }
  const origin = pageOrigin();
  if (session) {
    const held = session;
    if (await serverKnows(held, origin)) {
      if (session === held) verified = true;
      return held;
    }
    // Unknown to whoever answers: a new run of the application, or not the application at all.
    if (session === held) forgetSession();
  }
  if (launchToken) {
    const opened = await openWithToken(launchToken, origin);
    if (opened) {
      session = opened;
      verified = true;
      writeSession(PAGE_SESSION_KEY, opened);
      return opened;
    }
    // Whoever answers at this address is not the application: as good as no answer at all.
    reportUnreachable();
    throw new AppUnreachableError();
  }
  usePageConnection.setState({ connected: false });
  throw new NotConnectedError();
}

// The session, once whoever answers has proven itself; concurrent callers share one hand-shake.
export function pageSession(): Promise<string> {
  capturePageToken();
  if (!usePageConnection.getState().connected) return Promise.reject(new NotConnectedError());
  if (verified && session) return Promise.resolve(session);
  if (!pending) {
    const run = establish().finally(() => {
      if (pending === run) pending = null;
    });
    pending = run;
  }
  return pending;
}

// Resolves once the server at the page's address has proven itself since the connection was last
// lost (at once while it stands proven); rejects with NotConnectedError for a tab that is not
// connected. Until then it waits for the application to answer and asks for a proof again.
export async function afterProof(): Promise<void> {
  for (;;) {
    try {
      await pageSession();
      return;
    } catch (failure) {
      if (isNotConnected(failure)) throw failure;
      if (isNetworkFailure(failure)) reportUnreachable();
      if (useConnectionStore.getState().reachable) await new Promise((resolve) => setTimeout(resolve, PROBE_MS));
      await whenReachable();
    }
  }
}

// A loader of code the page fetches later, held until the server has proven itself.
export function loadAfterProof<T>(load: () => Promise<T>): () => Promise<T> {
  return () => afterProof().then(load);
}

// The headers with the session added.
export async function withPageSession(headers: Record<string, string>): Promise<Record<string, string>> {
  headers[PAGE_SESSION_HEADER] = await pageSession();
  return headers;
}

// A connection to the application ended (an event stream closed): whoever answers next proves
// itself again before it hears the session.
export function serverMayHaveChanged(): void {
  verified = false;
}

// The application refused the session that was sent: it is forgotten (a later call opens another
// with the token, when the page holds it).
export function sessionRefused(sent: string | undefined): void {
  if (sent !== undefined && sent === session) forgetSession();
}

// Whether a refusal's body is the guard's (the session or token is not this application's).
export function isGuardRefusal(status: number, body: string): boolean {
  if (status !== 401) return false;
  try {
    return member(JSON.parse(body), "error") === REFUSED_CODE;
  } catch {
    return false;
  }
}

export function resetPageSessionForTests(): void {
  if (captured && typeof window !== "undefined") window.removeEventListener("hashchange", onAddressChanged);
  captured = false;
  launchToken = null;
  session = null;
  verified = false;
  pending = null;
  usePageConnection.setState({ connected: true });
}
