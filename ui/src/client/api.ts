// The client of the local HTTP API: the base address from the desktop commands (fetched once
// per page, shared by concurrent first callers, never guessed and never cached when the fetch
// fails), the three request headers (JSON, the page's session, the sign-in bearer), one more
// try with a fresh page session when the application no longer knows the one sent, a refused request as an `ApiError` (its
// status and body, a sentence for a person and the technical text for the log), a debug
// line per call in the application log,
// whole paginated lists, the leaner workspace variant, the language-model JSON call with its
// 260 s wait for the response head, and the opening of external links (http and https only).

import { invokeCommand } from "./bridge";
import { refusalText, sentence } from "./errorText";
import { AppUnreachableError, isNetworkFailure, isUnreachable, reportUnreachable } from "./connection";
import { failureText, logger } from "./logger";
import { PAGE_SESSION_HEADER, isGuardRefusal, isNotConnected, sessionRefused, withPageSession } from "./pageSession";
import { currentSessionToken } from "./sessionToken";

export const SLOW_CALL_MS = 2000;
export const PAGE_LIMIT = 500;
export const LLM_TIMEOUT_MS = 260_000;

type Method = "GET" | "POST" | "PUT" | "DELETE";

function asError(failure: unknown): Error {
  return failure instanceof Error ? failure : new Error(String(failure));
}

// One shared fetch of a value that a desktop command gives; a failed fetch leaves nothing behind.
function sharedValue<T>(fetchValue: () => Promise<T>) {
  let held: T | undefined;
  let pending: Promise<T> | null = null;
  return {
    get(): Promise<T> {
      if (held !== undefined) return Promise.resolve(held);
      if (pending) return pending;
      const attempt = fetchValue().then((value) => {
        held = value;
        return value;
      });
      pending = attempt;
      attempt.then(
        () => (pending = null),
        () => (pending = null),
      );
      return attempt;
    },
    reset(): void {
      held = undefined;
      pending = null;
    },
  };
}

// The page is served by the API itself. Opened under the other loopback name (localhost for
// 127.0.0.1, or the reverse), its requests keep to the page's own origin: the same server,
// without the cross-origin refusals the other name would bring.
export function pageOwnBase(base: string): string {
  if (typeof window === "undefined") return base;
  const loopback = (host: string) => host === "127.0.0.1" || host === "localhost";
  try {
    const api = new URL(base);
    const page = new URL(window.location.href);
    if (page.protocol === "http:" && api.protocol === "http:" && loopback(page.hostname) && loopback(api.hostname) && page.port === api.port) {
      return page.origin;
    }
  } catch {
    // not an address: the command's answer stands
  }
  return base;
}

const apiBase = sharedValue<string>(async () => {
  try {
    return pageOwnBase(await invokeCommand<string>("get_api_base"));
  } catch (failure) {
    logger.error("ui::api-base", "get_api_base IPC failed in production; refusing to guess a port", {
      error: failureText(failure),
    });
    throw asError(failure);
  }
});

export function getApiBase(): Promise<string> {
  return apiBase.get();
}

export function resetApiClientForTests(): void {
  apiBase.reset();
}

export { withPageSession };

async function requestHeaders(): Promise<Record<string, string>> {
  const headers: Record<string, string> = { "Content-Type": "application/json" };
  const session = currentSessionToken();
  if (session) headers["Authorization"] = `Bearer ${session}`;
  return withPageSession(headers);
}

async function prepare(method: Method, path: string, body: unknown): Promise<[string, RequestInit]> {
  const base = await getApiBase();
  const init: RequestInit = { method, headers: await requestHeaders() };
  if (body !== undefined) init.body = JSON.stringify(body);
  return [base + path, init];
}

async function bodyText(response: Response): Promise<string> {
  try {
    return await response.text();
  } catch {
    return "unknown error";
  }
}

function parseOrNothing(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

// A request the server answered with a status outside 2xx. Callers decide on `status`, never on
// the text; `body` is the answer's JSON (the text itself when it is not JSON). The message is the
// sentence a person reads; `detail` ("API {method} {path}: {status} {body}") is for the log.
export class ApiError extends Error {
  readonly status: number;
  readonly body: unknown;
  readonly detail: string;
  constructor(method: Method, path: string, status: number, text: string) {
    const body = parseOrNothing(text) ?? text;
    super(refusalText(status, body));
    this.name = "ApiError";
    this.status = status;
    this.body = body;
    this.detail = `API ${method} ${path}: ${status} ${text}`;
  }
}

// The answer to one request; a refusal of the page's session (the application started again)
// forgets it and the request is made once more with a fresh one.
async function send(method: Method, path: string, body: unknown): Promise<Response> {
  for (let attempt = 0; ; attempt += 1) {
    const [url, init] = await prepare(method, path, body);
    let response: Response;
    try {
      response = await fetch(url, init);
    } catch (failure) {
      if (!isNetworkFailure(failure)) throw failure;
      // The request had gone out: whether the application received it is not known.
      reportUnreachable();
      throw new AppUnreachableError(true, failure);
    }
    if (attempt > 0 || response.status !== 401) return response;
    const text = await response.clone().text().catch(() => "");
    if (!isGuardRefusal(response.status, text)) return response;
    sessionRefused((init.headers as Record<string, string>)[PAGE_SESSION_HEADER]);
  }
}

export async function apiRequest<T = unknown>(method: Method, path: string, body?: unknown): Promise<T> {
  const start = performance.now();
  let response: Response;
  try {
    response = await send(method, path, body);
  } catch (failure) {
    if (isNotConnected(failure)) throw failure;
    const cause = failure instanceof AppUnreachableError && failure.reason !== undefined ? failure.reason : failure;
    logger.error("ui::api", "API call network error", { method, path, error: failureText(cause) });
    if (isUnreachable(failure)) throw failure;
    if (isNetworkFailure(failure)) {
      // The application is not running: the shell says so once, not every call by itself.
      reportUnreachable();
      throw new AppUnreachableError();
    }
    throw failure;
  }
  const duration_ms = Math.round(performance.now() - start);
  const status = response.status;
  if (status < 200 || status > 299) {
    const text = await bodyText(response);
    logger.error("ui::api", "API call failed", { method, path, status, duration_ms, error: text });
    throw new ApiError(method, path, status, text);
  }
  if (duration_ms > SLOW_CALL_MS) logger.warn("ui::api", "slow API call", { method, path, duration_ms });
  logger.debug("ui::api", "API call complete", { method, path, status, duration_ms });
  if (status === 204) return undefined as T;
  return parseOrNothing(await response.text()) as T;
}

interface Page<T> {
  data?: T[];
  next_cursor?: string | null;
  has_more?: boolean;
}

export async function fetchAllPages<T = unknown>(path: string): Promise<T[]> {
  const first = `${path}${path.includes("?") ? "&" : "?"}limit=${PAGE_LIMIT}`;
  const rows: T[] = [];
  let cursor: string | null = null;
  do {
    const url: string = cursor === null ? first : `${first}&after=${encodeURIComponent(cursor)}`;
    const page: Page<T> | undefined = await apiRequest<Page<T>>("GET", url);
    rows.push(...(page?.data ?? []));
    cursor = page?.has_more && page.next_cursor ? page.next_cursor : null;
  } while (cursor !== null);
  return rows;
}

export async function workspaceRequest<T = unknown>(method: Method, path: string, body?: unknown): Promise<T> {
  let response: Response;
  try {
    response = await send(method, path, body);
  } catch (failure) {
    if (isUnreachable(failure) || !isNetworkFailure(failure)) throw failure;
    reportUnreachable();
    throw new AppUnreachableError();
  }
  if (!response.ok) throw new ApiError(method, path, response.status, await bodyText(response));
  if (response.status === 204) return undefined as T;
  return JSON.parse(await response.text()) as T;
}

// ---- Language-model calls --------------------------------------------------------------------

export class LlmError extends Error {
  code: string;
  retry_after_seconds?: number;
  constructor(message: string, code: string, retryAfterSeconds?: number) {
    super(message);
    this.name = "LlmError";
    this.code = code;
    if (retryAfterSeconds !== undefined) this.retry_after_seconds = retryAfterSeconds;
  }
}

function isCancellation(failure: unknown): boolean {
  return typeof failure === "object" && failure !== null && (failure as { name?: unknown }).name === "AbortError";
}

export async function postLlmJson<T = unknown>(url: string, body: unknown, signal?: AbortSignal): Promise<T> {
  const headers = await requestHeaders();
  const controller = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    controller.abort();
  }, LLM_TIMEOUT_MS);
  const onCancel = () => controller.abort(signal?.reason);
  if (signal?.aborted) controller.abort(signal.reason);
  else signal?.addEventListener("abort", onCancel, { once: true });

  let response: Response;
  try {
    response = await fetch(url, { method: "POST", headers, body: JSON.stringify(body), signal: controller.signal });
  } catch (failure) {
    if (signal?.aborted) throw signal.reason ?? failure;
    if (timedOut) throw new LlmError("Request timed out", "CLIENT_TIMEOUT");
    if (isCancellation(failure)) throw failure;
    logger.error("ui::invoke", "fetch error", { endpoint: url, error: failureText(failure) });
    throw new LlmError("Quorvane could not be reached. Check that it is running, then try again.", "NETWORK_ERROR");
  } finally {
    clearTimeout(timer);
    signal?.removeEventListener("abort", onCancel);
  }

  if (!response.ok) {
    const text = await bodyText(response);
    let parsed: unknown;
    try {
      parsed = JSON.parse(text);
    } catch {
      logger.error("ui::invoke", "language-model call failed", { endpoint: url, status: response.status, error: text.slice(0, 200) });
      throw new LlmError(refusalText(response.status, text), "GATEWAY_ERROR");
    }
    const record = (parsed ?? {}) as { error?: { code?: unknown; message?: unknown }; retry_after_seconds?: unknown };
    const code = typeof record.error?.code === "string" ? record.error.code : "UNKNOWN";
    const message = typeof record.error?.message === "string" ? record.error.message : "";
    const retry = typeof record.retry_after_seconds === "number" ? record.retry_after_seconds : undefined;
    throw new LlmError(sentence(message) || llmErrorMessage(code), code, retry);
  }
  return JSON.parse(await response.text()) as T;
}

export function llmErrorMessage(code?: string | null): string {
  switch (code) {
    case "VALIDATION_ERROR":
      return "This request was rejected as invalid. If it keeps happening after updating the app, please report it.";
    case "PAYLOAD_TOO_LARGE":
      return "This project's context has grown too large to send in one request. If this keeps happening after updating the app, please report it — your project data is safe.";
    case "UNAUTHORIZED":
      return "Your session expired. Please sign in again.";
    case "SERVICE_UNAVAILABLE":
      // An outage: the session is kept, nobody is signed out.
      return "The service is unreachable right now. Please try again in a moment.";
    default:
      return "Something went wrong. Please try again.";
  }
}

export function isRetryableLlmError(code?: string | null): boolean {
  if (!code) return true;
  return !["UNAUTHORIZED", "VALIDATION_ERROR", "PAYLOAD_TOO_LARGE"].includes(code);
}

// ---- External links ----------------------------------------------------------------------------

// The link-opening service of the shell. This shell is headless and offers none, so the default
// refuses and openExternal falls back to a new window; a shell that has one installs it here.
type LinkOpener = (link: string, application?: string) => Promise<void>;
let linkOpener: LinkOpener = async () => {
  throw new Error("this shell cannot open links");
};

export function setLinkOpener(opener: LinkOpener): void {
  linkOpener = opener;
}

// Only web addresses leave the page; anything else (a file, a script, another scheme) is refused.
export function isWebLink(link: string): boolean {
  try {
    const { protocol } = new URL(link);
    return protocol === "http:" || protocol === "https:";
  } catch {
    return false;
  }
}

function linkScheme(link: string): string {
  const colon = link.indexOf(":");
  return colon > 0 ? link.slice(0, colon + 1).toLowerCase() : "";
}

export function shellOpen(link: string, application?: string): Promise<void> {
  if (!isWebLink(link)) return Promise.reject(new Error(`refused to open a ${linkScheme(link) || "relative"} link: only http and https links are opened`));
  return linkOpener(link, application);
}

export async function openExternal(link: string): Promise<void> {
  if (!isWebLink(link)) {
    // The address itself is not logged: it may carry anything.
    logger.error("ui::open-external", "link refused: only http and https links are opened", { scheme: linkScheme(link) });
    return;
  }
  try {
    await shellOpen(link);
  } catch (failure) {
    logger.error("ui::open-external", "shell.open failed", { url: link, error: failureText(failure) });
    if (typeof window !== "undefined" && typeof window.open === "function") {
      window.open(link, "_blank", "noopener,noreferrer");
    }
  }
}
