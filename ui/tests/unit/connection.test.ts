// @vitest-environment node
import { afterEach, describe, expect, it, vi } from "vitest";
import { onlineManager } from "@tanstack/react-query";
import {
  AppUnreachableError,
  HEALTH_PATH,
  PROBE_MS,
  reportUnreachable,
  useConnectionStore,
  whenReachable,
} from "../../src/client/connection";
import { apiRequest, resetApiClientForTests } from "../../src/client/api";
import { fakeFetch, json } from "./support";

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  resetApiClientForTests();
});

describe("the application going away and coming back", () => {
  it("a request that reaches nothing marks the application gone, holds the cache, and a health answer brings it back", async () => {
    vi.useFakeTimers();
    let running = true;
    const { requests } = fakeFetch((request) => {
      if (!running) throw new TypeError("Failed to fetch");
      if (request.url.startsWith("/__shell/invoke/get_api_base")) return json(200, "http://127.0.0.1:4100");
      if (request.url.startsWith("/__shell/invoke/get_local_api_token")) return json(200, "l".repeat(64));
      if (request.url === HEALTH_PATH) return json(200, { status: "ok" });
      return json(200, { ok: true });
    });
    expect(await apiRequest("GET", "/api/v1/internal/projects")).toEqual({ ok: true });

    running = false;
    const failure = await apiRequest("GET", "/api/v1/internal/projects").catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(AppUnreachableError);
    expect((failure as Error).message).toBe("Quorvane is not running");
    expect(useConnectionStore.getState().reachable).toBe(false);
    expect(onlineManager.isOnline()).toBe(false);

    let back = false;
    void whenReachable().then(() => (back = true));
    // Probes while it is gone fail quietly; nothing else is asked meanwhile.
    await vi.advanceTimersByTimeAsync(PROBE_MS * 3);
    expect(back).toBe(false);
    const asked = requests.slice(-3).map((r) => r.url);
    expect(asked).toEqual([HEALTH_PATH, HEALTH_PATH, HEALTH_PATH]);

    running = true;
    await vi.advanceTimersByTimeAsync(PROBE_MS);
    expect(back).toBe(true);
    expect(useConnectionStore.getState()).toMatchObject({ reachable: true, reconnects: 1 });
    expect(onlineManager.isOnline()).toBe(true);
    // Once back, no more probes.
    const count = requests.length;
    await vi.advanceTimersByTimeAsync(PROBE_MS * 3);
    expect(requests.length).toBe(count);
  });

  it("an error answer is not a missing application", async () => {
    fakeFetch((request) => {
      if (request.url.startsWith("/__shell/invoke/get_api_base")) return json(200, "http://127.0.0.1:4100");
      if (request.url.startsWith("/__shell/invoke/get_local_api_token")) return json(200, "l".repeat(64));
      return json(500, { error: { code: "INTERNAL_ERROR", message: "boom" } });
    });
    await expect(apiRequest("GET", "/api/v1/internal/projects")).rejects.toMatchObject({ status: 500, message: "Quorvane could not finish this: boom." });
    expect(useConnectionStore.getState().reachable).toBe(true);
  });

  it("whenReachable resolves at once while the application answers", async () => {
    await expect(whenReachable()).resolves.toBeUndefined();
    fakeFetch(() => {
      throw new TypeError("Failed to fetch");
    });
    reportUnreachable();
    reportUnreachable();
    expect(useConnectionStore.getState().reachable).toBe(false);
  });
});
