// The reader of the streamed conversation turns (server-sent events answered to a POST). The
// browser's EventSource only sends GETs without headers, so the reader posts the JSON body with
// the interface's headers itself and parses the event stream out of the response body.
//
// One connection per call, never reconnected. Every outcome goes to exactly one of onDone or
// onError (onText any number of times before it); a cancellation by the caller reports nothing.
// The call always resolves with nothing.

import { withPageSession } from "./api";
import { refusalText, sentence } from "./errorText";
import { failureText, logger } from "./logger";
import { isJsonObject, readStreamDone, type JsonObject, type StreamDone } from "./records";
import { currentSessionToken } from "./sessionToken";
import { parseSseFrame, splitSseFrames, type SseFrame } from "./sseFrames";

const TARGET = "ui::sse";

export class StreamError extends Error {
  code?: string;
  retry_after_seconds: number | null;
  constructor(message: string, code?: string, retryAfterSeconds: number | null = null) {
    super(message);
    this.name = "StreamError";
    if (code !== undefined) this.code = code;
    this.retry_after_seconds = retryAfterSeconds;
  }
}

// What a caller hands to onError: any error, with the server's code and wait time when given.
export type StreamFailure = Error & { code?: string; retry_after_seconds?: number | null };

export interface StreamHandlers {
  onText: (delta: string, snapshot: string) => void;
  onDone: (payload: StreamDone) => void;
  onError: (error: StreamFailure) => void;
}

function isCancellation(failure: unknown, signal?: AbortSignal): boolean {
  if (signal?.aborted) return true;
  return typeof failure === "object" && failure !== null && (failure as { name?: unknown }).name === "AbortError";
}

function asFailure(failure: unknown, fallback: string): StreamFailure {
  return failure instanceof Error ? failure : new Error(fallback);
}

function record(value: unknown): JsonObject | null {
  return isJsonObject(value) ? value : null;
}

function retryAfter(body: JsonObject | null): number | null {
  const value = body?.retry_after_seconds;
  return typeof value === "number" ? value : null;
}

async function streamHeaders(): Promise<Record<string, string>> {
  const headers: Record<string, string> = { "Content-Type": "application/json" };
  const session = currentSessionToken();
  if (session) headers["Authorization"] = `Bearer ${session}`;
  return withPageSession(headers);
}

// The error of a non-2xx answer: the server's code when its body carries one, and a sentence for
// a person made from what it said.
function failedAnswer(status: number, text: string): StreamError {
  let code: string | undefined;
  let body: JsonObject | null = null;
  try {
    body = record(JSON.parse(text));
  } catch {
    body = null;
  }
  const error = record(body?.error);
  if (typeof error?.code === "string") code = error.code;
  return new StreamError(refusalText(status, body ?? text), code, retryAfter(body));
}

export async function readEventStream(
  url: string,
  body: unknown,
  handlers: StreamHandlers,
  signal?: AbortSignal,
): Promise<void> {
  let response: Response;
  try {
    response = await fetch(url, { method: "POST", headers: await streamHeaders(), body: JSON.stringify(body), signal });
  } catch (failure) {
    if (isCancellation(failure, signal)) return;
    logger.error(TARGET, "SSE connection error", { endpoint: url, error: failureText(failure) });
    handlers.onError(asFailure(failure, "Fetch failed"));
    return;
  }

  if (response.status < 200 || response.status > 299) {
    let text = "";
    try {
      text = await response.text();
    } catch {
      text = "";
    }
    const error = failedAnswer(response.status, text);
    logger.error(TARGET, "SSE connection error", { endpoint: url, error: error.message });
    handlers.onError(error);
    return;
  }

  const reader = response.body?.getReader();
  if (!reader) {
    handlers.onError(new Error("Response body is not readable"));
    return;
  }

  let finished = false;
  const handleFrame = (frame: SseFrame) => {
    if (finished) return;
    if (frame.event !== "text" && frame.event !== "done" && frame.event !== "error") return;
    let data: JsonObject | null;
    try {
      data = record(JSON.parse(frame.data));
      if (!data) throw new Error(`${frame.event} data is not an object`);
    } catch (failure) {
      logger.warn(TARGET, "SSE parse error", { endpoint: url, error: failureText(failure) });
      return;
    }
    if (frame.event === "text") {
      handlers.onText(String(data.delta ?? ""), String(data.snapshot ?? ""));
    } else if (frame.event === "done") {
      finished = true;
      handlers.onDone(readStreamDone(data));
    } else {
      const error = record(data.error);
      if (!error) {
        logger.warn(TARGET, "SSE parse error", { endpoint: url, error: "error event without an error object" });
        return;
      }
      const code = typeof error.code === "string" ? error.code : undefined;
      finished = true;
      handlers.onError(new StreamError(sentence(String(error.message ?? "")) || "The language-model service stopped with an error. Please try again.", code, retryAfter(data)));
    }
  };

  logger.info(TARGET, "SSE connection opened", { endpoint: url });
  const decoder = new TextDecoder("utf-8");
  let buffer = "";
  try {
    while (!finished) {
      const { done, value } = await reader.read();
      if (done) break;
      buffer += decoder.decode(value, { stream: true });
      const { frames, remaining } = splitSseFrames(buffer);
      buffer = remaining;
      for (const frame of frames) {
        if (finished) break;
        handleFrame(frame);
      }
    }
    if (!finished) {
      buffer += decoder.decode();
      if (buffer.trim() !== "") {
        const last = parseSseFrame(buffer.replace(/\r\n/g, "\n"));
        if (last) handleFrame(last);
      }
    }
    if (!finished) {
      logger.error(TARGET, "SSE stream ended without a terminal frame", { endpoint: url });
      finished = true;
      handlers.onError(new StreamError("The answer stopped before it was complete. Please try again.", "STREAM_INCOMPLETE"));
    }
  } catch (failure) {
    if (!isCancellation(failure, signal)) {
      logger.error(TARGET, "SSE connection error", { endpoint: url, error: failureText(failure) });
      if (!finished) {
        finished = true;
        handlers.onError(asFailure(failure, "Stream read failed"));
      }
    }
  } finally {
    logger.info(TARGET, "SSE connection closed", { endpoint: url });
    try {
      reader.cancel().catch(() => {});
      reader.releaseLock();
    } catch {
      // already released
    }
  }
}
