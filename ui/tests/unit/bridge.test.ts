import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  Channel,
  bridgeTokenFromFragment,
  invokeCommand,
  listen,
  reconnectDelay,
  resetBridgeForTests,
  subscribe,
} from "../../src/client/bridge";
import { failureText, logger } from "../../src/client/logger";
import { HEALTH_PATH, PROBE_MS, useConnectionStore } from "../../src/client/connection";
import { fakeFetch, flush, json } from "./support";

const TOKEN = "cd".repeat(32);

beforeEach(() => {
  window.location.hash = `#token=${TOKEN}`;
  resetBridgeForTests();
});
afterEach(() => {
  resetBridgeForTests();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  vi.useRealTimers();
  window.history.replaceState(null, "", "/");
});

const ndjson = (lines: unknown[]) =>
  new Response(lines.map((l) => JSON.stringify(l)).join("\n") + "\n", { status: 200, headers: { "Content-Type": "application/x-ndjson" } });

describe("invokeCommand", () => {
  it("posts the arguments with the fragment's token and resolves with the result", async () => {
    const { requests } = fakeFetch(() => json(200, "http://127.0.0.1:5000"));
    expect(await invokeCommand("get_api_base")).toBe("http://127.0.0.1:5000");
    await invokeCommand("set_active_project", { projectId: "p1" });
    expect(requests.map((r) => [r.method, r.url, r.body])).toEqual([
      ["POST", "/__shell/invoke/get_api_base", "{}"],
      ["POST", "/__shell/invoke/set_active_project", '{"projectId":"p1"}'],
    ]);
    expect(requests[0].headers["X-Quorvane-Page-Session"]).toBe("5e".repeat(32));
    expect(requests[0].headers["X-Quorvane-Local-Token"]).toBeUndefined();
  });

  it.each([
    ["a refused command", json(400, { error: "project not found: p1" }), "project not found: p1"],
    ["an unknown command", json(404, { error: "Command nope not found" }), "Command nope not found"],
    ["a non-JSON refusal", new Response("denied", { status: 401 }), "denied"],
  ])("%s rejects with a plain text", async (_name, response, text) => {
    fakeFetch(() => response);
    await expect(invokeCommand("nope")).rejects.toBe(text);
  });

  it("an unavailable facility, answered with a success status, rejects with its reason", async () => {
    fakeFetch(() => json(200, { available: false, reason: "shell error: no folder dialog on this desktop" }));
    await expect(invokeCommand("select_project_directory")).rejects.toBe("shell error: no folder dialog on this desktop");
    // A result that merely has such members is still a result.
    fakeFetch(() => json(200, { available: true, reason: "x" }));
    expect(await invokeCommand("get_health_status")).toEqual({ available: true, reason: "x" });
  });

  it("a null result (a cancelled folder choice) resolves with null", async () => {
    fakeFetch(() => json(200, null));
    expect(await invokeCommand("select_project_directory")).toBeNull();
  });

  it("delivers channel messages in order, and a last error line rejects", async () => {
    const messages = [
      { event: "Started", data: { contentLength: 10 } },
      { event: "Progress", data: { chunkLength: 4, downloaded: 4 } },
      { event: "Progress", data: { chunkLength: 6, downloaded: 10 } },
    ];
    fakeFetch(() => ndjson([...messages, { error: "signature mismatch" }]));
    const channel = new Channel();
    const seen: unknown[] = [];
    channel.onmessage = (message) => seen.push(message);
    await expect(invokeCommand("install_update", { onEvent: channel })).rejects.toBe("signature mismatch");
    expect(seen).toEqual(messages);

    fakeFetch(() => ndjson([{ event: "Finished" }]));
    const second = new Channel();
    second.onmessage = (message) => seen.push(message);
    expect(await invokeCommand("install_update", { onEvent: second })).toBeNull();
    expect(seen.at(-1)).toEqual({ event: "Finished" });
  });

  it.each([
    ["#token=abc", "abc"],
    ["#other=1&token=abc", "abc"],
    ["#token=", null],
    ["", null],
  ])("reads the token of fragment %j", (hash, token) => {
    expect(bridgeTokenFromFragment(hash)).toBe(token);
  });

  it("a refusal of the session makes the call once more; other refusals are the answer", async () => {
    let calls = 0;
    const { requests } = fakeFetch(() => (calls++ === 0 ? json(401, { error: "missing_or_invalid_local_token", message: "x" }) : json(200, "ok")));
    expect(await invokeCommand("get_api_base")).toBe("ok");
    expect(requests).toHaveLength(2);
    fakeFetch(() => json(401, { error: "something else" }));
    await expect(invokeCommand("get_api_base")).rejects.toBe("something else");
  });
});

describe("events", () => {
  function eventStream() {
    let push: (text: string) => void = () => {};
    const body = new ReadableStream<Uint8Array>({
      start(controller) {
        const encoder = new TextEncoder();
        push = (text) => controller.enqueue(encoder.encode(text));
      },
    });
    const { requests } = fakeFetch(() => new Response(body, { status: 200, headers: { "Content-Type": "text/event-stream" } }));
    return { push: (text: string) => push(text), requests };
  }

  it("dispatches frames by event name until the subscription ends", async () => {
    const stream = eventStream();
    const sidecar: unknown[] = [];
    const other: unknown[] = [];
    const end = await listen("sidecar-status", (event) => sidecar.push(event.payload));
    await listen("projects-changed", (event) => other.push(event.payload));
    await flush();
    expect(stream.requests[0].url).toBe("/__shell/events");
    expect(stream.requests[0].headers["X-Quorvane-Page-Session"]).toBe("5e".repeat(32));
    // A frame split across chunks, a keep-alive comment and two events in one chunk.
    stream.push('data: {"event":"sidecar-status","pay');
    stream.push('load":{"status":"running"}}\n\n: keep-alive\n\n');
    stream.push('data: {"event":"projects-changed","payload":null}\n\ndata: {"event":"sidecar-status","payload":{"status":"failed"}}\n\n');
    await vi.waitFor(() => expect(sidecar).toHaveLength(2));
    expect(sidecar).toEqual([{ status: "running" }, { status: "failed" }]);
    expect(other).toEqual([null]);
    end();
    stream.push('data: {"event":"sidecar-status","payload":{"status":"stopped"}}\n\n');
    await flush();
    expect(sidecar).toHaveLength(2);
  });

  it.each([
    [0, 1000],
    [1, 2000],
    [4, 16000],
    [5, 30000],
    [40, 30000],
  ])("after %i failures in a row the next attempt waits %i ms", (failures, delay) => {
    expect(reconnectDelay(failures)).toBe(delay);
  });

  it("a stream refused by an answer is reopened ever later, and soon again once a connection was made", async () => {
    vi.useFakeTimers();
    // Refused twice, then a stream that opens and ends at once, then refused again; the
    // application itself answers throughout.
    const answers = ["refuse", "refuse", "open", "refuse", "refuse"];
    const streams: string[] = [];
    fakeFetch((request) => {
      if (request.url === HEALTH_PATH) return json(200, { status: "ok" });
      streams.push(request.url);
      const answer = answers[Math.min(streams.length - 1, answers.length - 1)];
      if (answer === "open") return new Response("", { status: 200, headers: { "Content-Type": "text/event-stream" } });
      return json(401, { error: "unauthorized" });
    });
    const end = await listen("sidecar-status-changed", () => {});
    await vi.advanceTimersByTimeAsync(0);
    expect(streams).toHaveLength(1);
    for (const wait of [1000, 2000, 1000, 2000]) {
      const before = streams.length;
      await vi.advanceTimersByTimeAsync(wait - 1);
      expect(streams).toHaveLength(before);
      await vi.advanceTimersByTimeAsync(1);
      expect(streams).toHaveLength(before + 1);
    }
    end();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(streams).toHaveLength(5);
  });

  it("a stream that ends because the application stopped waits for it, and reopens at once when it answers", async () => {
    vi.useFakeTimers();
    let running = true;
    const streams: string[] = [];
    let healthAsked = 0;
    fakeFetch((request) => {
      if (!running) throw new TypeError("Failed to fetch");
      if (request.url === HEALTH_PATH) {
        healthAsked += 1;
        return json(200, { status: "ok" });
      }
      streams.push(request.url);
      // A stream that stays open.
      return new Response(new ReadableStream({ start() {} }), { status: 200, headers: { "Content-Type": "text/event-stream" } });
    });
    running = false;
    const end = await listen("sidecar-status-changed", () => {});
    await vi.advanceTimersByTimeAsync(0);
    expect(useConnectionStore.getState().reachable).toBe(false);
    // Nothing but health probes while it is gone, however long.
    await vi.advanceTimersByTimeAsync(60_000);
    expect(streams).toHaveLength(0);
    running = true;
    await vi.advanceTimersByTimeAsync(PROBE_MS);
    expect(healthAsked).toBe(1);
    expect(useConnectionStore.getState().reachable).toBe(true);
    expect(streams).toHaveLength(1);
    end();
  });

  it("a subscription ended before it resolved is ended once it resolves", async () => {
    const stream = eventStream();
    const seen: unknown[] = [];
    const end = subscribe("sidecar-status", (event) => seen.push(event.payload));
    end();
    await flush();
    stream.push('data: {"event":"sidecar-status","payload":1}\n\n');
    await flush();
    expect(seen).toEqual([]);
  });
});

describe("logger", () => {
  it("writes through log_from_frontend without waiting", async () => {
    const { requests } = fakeFetch(() => json(200, null));
    logger.info("ui::sse", "SSE connection opened", { url: "/x" });
    await flush();
    expect(JSON.parse(requests[0].body!)).toEqual({ level: "info", target: "ui::sse", message: "SSE connection opened", fields: { url: "/x" } });
  });

  it.each([
    ["info", "info"],
    ["warn", "warn"],
    ["error", "error"],
    ["debug", "debug"],
    ["trace", "debug"],
  ] as const)("a %s line goes to console.%s when the command fails", async (level, method) => {
    fakeFetch(() => json(400, { error: "bridge down" }));
    const write = vi.spyOn(console, method).mockImplementation(() => {});
    logger[level]("ui::sse", "SSE connection closed", { code: 1 });
    await vi.waitFor(() => expect(write).toHaveBeenCalledWith("[ui::sse] SSE connection closed", { code: 1 }));
  });

  it("never throws towards the caller, even when the console cannot write", async () => {
    fakeFetch(() => Promise.reject(new TypeError("offline")));
    vi.spyOn(console, "error").mockImplementation(() => {
      throw new Error("console gone");
    });
    expect(() => logger.error("ui::api", "x")).not.toThrow();
    await flush();
  });
});

describe("failureText", () => {
  it.each([
    ["an error's message", new Error("refused"), undefined, "refused"],
    ["a command's plain text", "no such project", undefined, "no such project"],
    ["anything else as a text", 42, undefined, "42"],
    ["an error's message before the fallback", new Error("refused"), "Save failed", "refused"],
    ["a plain text before the fallback", "no such project", "Save failed", "no such project"],
    ["the fallback for an empty message", new Error(""), "Save failed", "Save failed"],
    ["the fallback for an empty text", "", "Save failed", "Save failed"],
    ["the fallback for a value that is neither", { code: 1 }, "Save failed", "Save failed"],
  ])("reads %s", (_case, failure, fallback, text) => {
    expect(failureText(failure, fallback)).toBe(text);
  });
});
