// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeBridge, fakeFetch, flush } from "./support";

const sseBridge = vi.hoisted(() => ({ invoke: null as null | ((c: string, a?: Record<string, unknown>) => Promise<unknown>) }));
vi.mock("../../src/client/bridge", () => ({
  invokeCommand: (command: string, args?: Record<string, unknown>) => sseBridge.invoke!(command, args),
}));

import { readEventStream, type StreamFailure } from "../../src/client/eventStream";
import { parseSseFrame, splitSseFrames } from "../../src/client/sseFrames";
import { resetApiClientForTests } from "../../src/client/api";
import type { StreamDone } from "../../src/client/records";
import { useAuthStore } from "../../src/stores/auth";

const SSE_URL = "http://127.0.0.1:40000/api/v1/internal/llm/novi-coder-stream";
const SSE_TOKEN = "cd".repeat(32);

// A response whose body delivers the given chunks (texts or raw bytes) one read at a time.
function chunkedResponse(chunks: (string | Uint8Array)[], status = 200) {
  const encoder = new TextEncoder();
  const stream = new ReadableStream<Uint8Array>({
    start(controller) {
      for (const chunk of chunks) controller.enqueue(typeof chunk === "string" ? encoder.encode(chunk) : chunk);
      controller.close();
    },
  });
  return new Response(stream, { status, headers: { "Content-Type": "text/event-stream" } });
}

function recorder() {
  const texts: [string, string][] = [];
  const done: StreamDone[] = [];
  const errors: StreamFailure[] = [];
  return {
    texts,
    done,
    errors,
    handlers: {
      onText: (delta: string, snapshot: string) => texts.push([delta, snapshot]),
      onDone: (payload: StreamDone) => done.push(payload),
      onError: (error: StreamFailure) => errors.push(error),
    },
  };
}

let bridgeFake: ReturnType<typeof fakeBridge>;
beforeEach(() => {
  resetApiClientForTests();
  useAuthStore.getState().clearSession();
  bridgeFake = fakeBridge({ get_local_api_token: () => SSE_TOKEN, log_from_frontend: () => null });
  sseBridge.invoke = bridgeFake.invoke;
});
afterEach(() => {
  vi.unstubAllGlobals();
});

const messages = () => bridgeFake.logLines().map((l) => `${l.level} ${l.message}`);

describe("frame splitting and parsing", () => {
  it.each([
    ["event:text\ndata:{}", { event: "text", data: "{}" }],
    ["event:   text\ndata: {}", { event: "text", data: "{}" }],
    ["data:  two", { event: "message", data: " two" }],
    ['event: delta\ndata: {\ndata:   "a": 1}', { event: "delta", data: '{\n  "a": 1}' }],
    ["data:\tx", { event: "message", data: "\tx" }],
    ['event: delta\r\ndata: {"a":1}', { event: "delta", data: '{"a":1}' }],
    ["data:", null],
    ["event: a\nevent: b\ndata: x", { event: "b", data: "x" }],
    ["data: {\ndata: }", { event: "message", data: "{\n}" }],
    ["id: 4\nretry: 10\n: note\ndata: x", { event: "message", data: "x" }],
    [": keep-alive", null],
    ["event: text", null],
    ["   \n ", null],
  ])("parses %j", (text, expected) => {
    expect(parseSseFrame(text)).toEqual(expected);
  });

  it("cuts at blank lines, normalises CRLF and keeps the unfinished tail", () => {
    const { frames, remaining } = splitSseFrames("event: text\r\ndata: 1\r\n\r\n: ping\n\ndata: 2\n\nevent: done\ndata: {");
    expect(frames).toEqual([
      { event: "text", data: "1" },
      { event: "message", data: "2" },
    ]);
    expect(remaining).toBe("event: done\ndata: {");
  });

  it("keeps a frame cut between chunks until its blank line arrives", () => {
    const first = splitSseFrames('event: delta\r\ndata: {"a":1}\r');
    expect(first.frames).toEqual([]);
    const second = splitSseFrames(first.remaining + "\n\r\n");
    expect(second).toEqual({ frames: [{ event: "delta", data: '{"a":1}' }], remaining: "" });
  });
});

describe("readEventStream", () => {
  it("sends the POST with the three headers and reports text then done once", async () => {
    useAuthStore.getState().setSession("session-1", null);
    const { requests } = fakeFetch(() =>
      chunkedResponse([
        'event: text\ndata: {"delta":"He","snapshot":"He"}\n\n',
        'event: text\ndata: {"delta":"llo","snapshot":"Hello"}\n\n',
        'event: done\ndata: {"result":"Hello","message_to_user":"Hi"}\n\n',
        'event: text\ndata: {"delta":"late","snapshot":"late"}\n\n',
      ]),
    );
    const seen = recorder();
    await readEventStream(SSE_URL, { feature: "nc_copilot_task" }, seen.handlers);
    expect(requests[0].method).toBe("POST");
    expect(requests[0].headers).toEqual({
      "Content-Type": "application/json",
      Authorization: "Bearer session-1",
      "X-Quorvane-Page-Session": "5e".repeat(32),
    });
    expect(JSON.parse(requests[0].body!)).toEqual({ feature: "nc_copilot_task" });
    expect(seen.texts).toEqual([
      ["He", "He"],
      ["llo", "Hello"],
    ]);
    // The reply is the message to the user when there is one; the result stays beside it.
    expect(seen.done).toEqual([{ result: "Hello", reply: "Hi" }]);
    expect(seen.errors).toEqual([]);
    await flush();
    expect(messages()).toEqual(["info SSE connection opened", "info SSE connection closed"]);
  });

  it("joins a frame split inside a multi-byte character and between CR and LF", async () => {
    const bytes = new TextEncoder().encode('event: text\r\ndata: {"delta":"é","snapshot":"é"}\r\n\r\nevent: done\r\ndata: {}\r\n\r\n');
    const cut = bytes.indexOf(0xc3) + 1; // inside "é"
    const crlf = bytes.indexOf(13, cut) + 1; // between "\r" and "\n"
    fakeFetch(() => chunkedResponse([bytes.slice(0, cut), bytes.slice(cut, crlf), bytes.slice(crlf)]));
    const seen = recorder();
    await readEventStream(SSE_URL, {}, seen.handlers);
    expect(seen.texts).toEqual([["é", "é"]]);
    expect(seen.done).toEqual([{ result: null, reply: "" }]);
  });

  it("handles a last frame without its blank line, and ignores keep-alives and unknown events", async () => {
    fakeFetch(() => chunkedResponse([":\n\nevent: other\ndata: {}\n\n", 'event: done\ndata: {"result":"x"}']));
    const seen = recorder();
    await readEventStream(SSE_URL, {}, seen.handlers);
    expect(seen.done).toEqual([{ result: "x", reply: "x" }]);
    await flush();
    expect(messages().filter((m) => m.startsWith("warn"))).toEqual([]);
  });

  it("reports an incomplete stream after the text already shown", async () => {
    fakeFetch(() => chunkedResponse(['event: text\ndata: {"delta":"a","snapshot":"a"}\n\n', "event: text\ndata: not json\n\n"]));
    const seen = recorder();
    await readEventStream(SSE_URL, {}, seen.handlers);
    expect(seen.texts).toEqual([["a", "a"]]);
    expect(seen.errors).toHaveLength(1);
    expect(seen.errors[0].message).toBe("The answer stopped before it was complete. Please try again.");
    expect(seen.errors[0].code).toBe("STREAM_INCOMPLETE");
    await flush();
    expect(messages()).toEqual([
      "info SSE connection opened",
      "warn SSE parse error",
      "error SSE stream ended without a terminal frame",
      "info SSE connection closed",
    ]);
  });

  it("turns a server error event into the code and message, with a null wait when absent", async () => {
    fakeFetch(() =>
      chunkedResponse([
        'event: error\ndata: {"oops":1}\n\n',
        'event: error\ndata: {"error":{"code":"STREAM_TIMEOUT","message":"No data received from gateway for 250 seconds"}}\n\n',
      ]),
    );
    const seen = recorder();
    await readEventStream(SSE_URL, {}, seen.handlers);
    expect(seen.errors.map((e) => [e.message, e.code, e.retry_after_seconds])).toEqual([
      ["No data received from gateway for 250 seconds.", "STREAM_TIMEOUT", null],
    ]);
  });

  it.each([
    [401, JSON.stringify({ error: { code: "UNAUTHORIZED", message: "expired" }, retry_after_seconds: 3 }), "Expired.", "UNAUTHORIZED", 3],
    [502, "<html>bad gateway</html>", "Something went wrong inside Quorvane. Please try again.", undefined, null],
  ])("a %i answer gives one error and an error log line", async (status, body, message, code, wait) => {
    fakeFetch(() => new Response(body, { status }));
    const seen = recorder();
    await readEventStream(SSE_URL, {}, seen.handlers);
    expect(seen.errors.map((e) => [e.message, e.code, e.retry_after_seconds])).toEqual([[message, code, wait]]);
    await flush();
    expect(messages()).toEqual(["error SSE connection error"]);
  });

  it("reports a request that cannot be sent, and nothing for a cancellation", async () => {
    fakeFetch(() => Promise.reject(new TypeError("network down")));
    const seen = recorder();
    await readEventStream(SSE_URL, {}, seen.handlers);
    expect(seen.errors.map((e) => e.message)).toEqual(["network down"]);

    const controller = new AbortController();
    let pull: ReadableStreamDefaultController<Uint8Array> | null = null;
    fakeFetch(
      () =>
        new Response(
          new ReadableStream<Uint8Array>({
            start(c) {
              pull = c;
              c.enqueue(new TextEncoder().encode('event: text\ndata: {"delta":"a","snapshot":"a"}\n\n'));
            },
          }),
          { status: 200 },
        ),
    );
    const cancelled = recorder();
    const running = readEventStream(SSE_URL, {}, cancelled.handlers, controller.signal);
    await flush();
    controller.abort();
    (pull as unknown as ReadableStreamDefaultController<Uint8Array>).error(new DOMException("aborted", "AbortError"));
    await running;
    expect(cancelled.texts).toEqual([["a", "a"]]);
    expect(cancelled.errors).toEqual([]);
    expect(cancelled.done).toEqual([]);
    await flush();
    expect(messages().at(-1)).toBe("info SSE connection closed");
  });

  it("says so when the body cannot be read", async () => {
    fakeFetch(() => new Response(null, { status: 200 }));
    const seen = recorder();
    await readEventStream(SSE_URL, {}, seen.handlers);
    expect(seen.errors.map((e) => e.message)).toEqual(["Response body is not readable"]);
  });
});
