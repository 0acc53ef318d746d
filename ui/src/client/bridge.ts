// The page's side of the desktop command bridge. The application serves the page at the API's
// own origin; commands go to POST /__shell/invoke/{command} and events arrive on
// GET /__shell/events, both carrying the page's session (pageSession: opened with the local
// token that the launch address's fragment handed to the page, which never leaves the page).
// A call the application refuses because it no longer knows the session is made once more
// with a fresh one, when the page can open one.
//
// invokeCommand resolves with the command's JSON result or rejects with its error text (a plain
// string, as the native bridge would). listen subscribes to an event by name and resolves with
// the function that ends the subscription. A Channel passed among the arguments receives the
// command's progress messages one at a time, in the order sent. A dropped event stream is
// reopened after 1 s, then 2, 4, ... up to 30 s between attempts, and again after 1 s once a
// connection was made; whoever answers then proves itself again before it hears the session.

import { parseSseFrame } from "./sseFrames";
import { NOT_RUNNING_TEXT, checkReachable, isNetworkFailure, isReachableNow, reportUnreachable, whenReachable } from "./connection";
import {
  PAGE_SESSION_HEADER,
  isGuardRefusal,
  isNotConnected,
  resetPageSessionForTests,
  serverMayHaveChanged,
  sessionRefused,
  tokenFromFragment,
  withPageSession,
} from "./pageSession";

export type EventCallback<T = unknown> = (event: { event: string; payload: T }) => void;
export type UnlistenFn = () => void;

// The token of the launch address's fragment.
export const bridgeTokenFromFragment = tokenFromFragment;

async function bridgeHeaders(): Promise<Record<string, string>> {
  return withPageSession({ "Content-Type": "application/json" });
}

// For tests: forget the token read so far.
export function resetBridgeForTests(): void {
  resetPageSessionForTests();
  eventListeners.clear();
  nextListenerId = 1;
  stream?.abort();
  stream = null;
}

// A progress channel: the application's messages reach `onmessage` in the order sent.
export class Channel<T = unknown> {
  onmessage: (message: T) => void = () => {};
  toJSON(): { channel: true } {
    return { channel: true };
  }
}

function errorText(body: string, status: number): string {
  try {
    const parsed = JSON.parse(body) as { error?: unknown };
    if (parsed && typeof parsed.error === "string") return parsed.error;
  } catch {
    // not JSON: fall through to the raw text
  }
  return body.length > 0 ? body : `bridge answered ${status}`;
}

async function readLines(response: Response, onLine: (line: string) => void): Promise<void> {
  if (!response.body) {
    for (const line of (await response.text()).split("\n")) if (line.trim()) onLine(line);
    return;
  }
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let buffered = "";
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    buffered += decoder.decode(value, { stream: true });
    let newline = buffered.indexOf("\n");
    while (newline >= 0) {
      const line = buffered.slice(0, newline);
      buffered = buffered.slice(newline + 1);
      if (line.trim()) onLine(line);
      newline = buffered.indexOf("\n");
    }
  }
  buffered += decoder.decode();
  if (buffered.trim()) onLine(buffered);
}

// The answer, and the session it was sent with.
async function post(command: string, args: Record<string, unknown>): Promise<[Response, string | undefined]> {
  try {
    const headers = await bridgeHeaders();
    const response = await fetch(`/__shell/invoke/${encodeURIComponent(command)}`, {
      method: "POST",
      headers,
      body: JSON.stringify(args),
    });
    return [response, headers[PAGE_SESSION_HEADER]];
  } catch (failure) {
    if (isNetworkFailure(failure)) {
      reportUnreachable();
      throw NOT_RUNNING_TEXT;
    }
    throw failure instanceof Error ? failure.message : String(failure);
  }
}

export async function invokeCommand<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const channel = Object.values(args).find((value): value is Channel => value instanceof Channel);
  const [first, sent] = await post(command, args);
  let response = first;
  if (response.status === 401) {
    // A session the application no longer knows (it started again): once more with a new one.
    const text = await response.text().catch(() => "");
    if (!isGuardRefusal(response.status, text)) throw errorText(text, response.status);
    sessionRefused(sent);
    [response] = await post(command, args);
  }
  if (!response.ok) throw errorText(await response.text().catch(() => ""), response.status);
  if (channel && (response.headers.get("Content-Type") ?? "").includes("application/x-ndjson")) {
    let failure: string | null = null;
    await readLines(response, (line) => {
      const message = JSON.parse(line) as { event?: unknown; error?: unknown };
      if (typeof message.error === "string" && message.event === undefined) failure = message.error;
      else channel.onmessage(message);
    });
    if (failure !== null) throw failure;
    return null as T;
  }
  const text = await response.text();
  const result = (text.length > 0 ? JSON.parse(text) : null) as unknown;
  // What this machine lacks (no folder dialog, no update address) comes with a success status,
  // so the browser logs no failed request; the caller hears it as the command's refusal.
  if (isUnavailable(result)) throw result.reason;
  return result as T;
}

function isUnavailable(result: unknown): result is { available: false; reason: string } {
  if (typeof result !== "object" || result === null || Array.isArray(result)) return false;
  const answer = result as { available?: unknown; reason?: unknown };
  return answer.available === false && typeof answer.reason === "string";
}

// ---- Events --------------------------------------------------------------------------------------
// One stream serves every subscription; it is opened by the first and closed after the last.

const eventListeners = new Map<number, { name: string; callback: EventCallback }>();
let nextListenerId = 1;
let stream: AbortController | null = null;
export const RECONNECT_FIRST_MS = 1000;
export const RECONNECT_MAX_MS = 30_000;

// The wait before reconnection attempt `failures` + 1 after that many failures in a row.
export function reconnectDelay(failures: number): number {
  return Math.min(RECONNECT_FIRST_MS * 2 ** failures, RECONNECT_MAX_MS);
}

function dispatchFrame(frame: string): void {
  const data = parseSseFrame(frame)?.data;
  if (!data) return;
  let message: { event?: unknown; payload?: unknown };
  try {
    message = JSON.parse(data);
  } catch {
    return;
  }
  if (typeof message.event !== "string") return;
  for (const listener of [...eventListeners.values()]) {
    if (listener.name === message.event) listener.callback({ event: message.event, payload: message.payload });
  }
}

async function runStream(controller: AbortController): Promise<void> {
  let failures = 0;
  while (!controller.signal.aborted) {
    let connected = false;
    try {
      const headers = await bridgeHeaders();
      const response = await fetch("/__shell/events", { headers, signal: controller.signal });
      if (response.status === 401) sessionRefused(headers[PAGE_SESSION_HEADER]);
      if (response.ok && response.body) {
        failures = 0;
        connected = true;
        const reader = response.body.getReader();
        const decoder = new TextDecoder();
        let buffered = "";
        for (;;) {
          const { done, value } = await reader.read();
          if (done) break;
          buffered += decoder.decode(value, { stream: true }).replace(/\r\n/g, "\n");
          let end = buffered.indexOf("\n\n");
          while (end >= 0) {
            dispatchFrame(buffered.slice(0, end));
            buffered = buffered.slice(end + 2);
            end = buffered.indexOf("\n\n");
          }
        }
      }
    } catch (failure) {
      // A tab that is not connected stays so: nothing left to try.
      if (isNotConnected(failure)) return;
      // dropped or refused: try again below unless the last subscription ended
      if (!controller.signal.aborted && !connected && isNetworkFailure(failure)) reportUnreachable();
    }
    if (controller.signal.aborted) return;
    // Whoever answers the next attempt may not be the application that closed this stream.
    if (connected) serverMayHaveChanged();
    // A stream that ends may mean the application stopped: then the next attempt waits until
    // it answers again, and is made at once when it does.
    if (connected) await checkReachable();
    const held = !isReachableNow();
    if (!(await waitUntilReachable(controller))) return;
    if (held) {
      failures = 0;
      continue;
    }
    const delay = reconnectDelay(failures);
    failures += 1;
    await new Promise((resolve) => setTimeout(resolve, delay));
  }
}

// Whether the stream should go on: false when its last subscription ended while it waited.
async function waitUntilReachable(controller: AbortController): Promise<boolean> {
  const aborted = new Promise<void>((resolve) => controller.signal.addEventListener("abort", () => resolve(), { once: true }));
  await Promise.race([whenReachable(), aborted]);
  return !controller.signal.aborted;
}

export async function listen<T = unknown>(name: string, callback: EventCallback<T>): Promise<UnlistenFn> {
  const id = nextListenerId++;
  eventListeners.set(id, { name, callback: callback as EventCallback });
  if (!stream) {
    stream = new AbortController();
    void runStream(stream);
  }
  return () => {
    if (!eventListeners.delete(id)) return;
    if (eventListeners.size === 0 && stream) {
      stream.abort();
      stream = null;
    }
  };
}

// A subscription that a view can end at once, even before `listen` has resolved: the late
// subscription is then ended as soon as it arrives.
export function subscribe<T = unknown>(name: string, callback: EventCallback<T>): UnlistenFn {
  let ended = false;
  let unlisten: UnlistenFn | null = null;
  void listen(name, callback).then((end) => {
    if (ended) end();
    else unlisten = end;
  });
  return () => {
    ended = true;
    unlisten?.();
  };
}
