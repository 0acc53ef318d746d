import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeBridge, fakeFetch, flush, json, type CommandHandler } from "./support";

const bridge = vi.hoisted(() => ({ invoke: null as null | ((c: string, a?: Record<string, unknown>) => Promise<unknown>) }));
vi.mock("../../src/client/bridge", () => ({
  invokeCommand: (command: string, args?: Record<string, unknown>) => bridge.invoke!(command, args),
}));

import {
  ApiError,
  apiRequest,
  fetchAllPages,
  getApiBase,
  isRetryableLlmError,
  llmErrorMessage,
  LlmError,
  openExternal,
  pageOwnBase,
  postLlmJson,
  resetApiClientForTests,
  setLinkOpener,
  shellOpen,
  workspaceRequest,
} from "../../src/client/api";
import { AppUnreachableError } from "../../src/client/connection";
import { getProject } from "../../src/client/endpoints";
import { useAuthStore } from "../../src/stores/auth";

const BASE = "http://127.0.0.1:43167";
const TOKEN = "ab".repeat(32);

function useBridge(overrides: Record<string, CommandHandler> = {}) {
  const fake = fakeBridge({
    get_api_base: () => BASE,
    get_local_api_token: () => TOKEN,
    log_from_frontend: () => null,
    ...overrides,
  });
  bridge.invoke = fake.invoke;
  return fake;
}

beforeEach(() => {
  resetApiClientForTests();
  useAuthStore.getState().clearSession();
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("base address and local token", () => {
  it("concurrent first callers share one get_api_base call", async () => {
    let release: (value: string) => void = () => {};
    const fake = useBridge({ get_api_base: () => new Promise<string>((resolve) => (release = resolve)) });
    const first = getApiBase();
    const second = getApiBase();
    release(BASE);
    expect(await Promise.all([first, second])).toEqual([BASE, BASE]);
    expect(await getApiBase()).toBe(BASE);
    expect(fake.count("get_api_base")).toBe(1);
  });

  it("a failing get_api_base sends nothing, logs the refusal, and is asked again next time", async () => {
    let fail = true;
    const fake = useBridge({
      get_api_base: () => {
        if (fail) throw "state not managed";
        return BASE;
      },
    });
    const { requests } = fakeFetch(() => json(200, {}));
    await expect(apiRequest("GET", "/api/v1/internal/projects")).rejects.toThrow("state not managed");
    expect(requests).toHaveLength(0);
    await flush();
    expect(fake.logLines()).toContainEqual(
      expect.objectContaining({
        level: "error",
        target: "ui::api-base",
        message: "get_api_base IPC failed in production; refusing to guess a port",
        fields: { error: "state not managed" },
      }),
    );
    fail = false;
    await apiRequest("GET", "/api/v1/internal/projects");
    expect(requests[0].url).toBe(`${BASE}/api/v1/internal/projects`);
    expect(fake.count("get_api_base")).toBe(2);
  });

  it("a session the application no longer knows is dropped and the call made once more", async () => {
    useBridge();
    let refuse = true;
    const { requests } = fakeFetch(() => {
      if (!refuse) return json(200, { ok: true });
      refuse = false;
      return json(401, { error: "missing_or_invalid_local_token", message: "send the local token" });
    });
    expect(await apiRequest("GET", "/api/v1/internal/projects")).toEqual({ ok: true });
    expect(requests).toHaveLength(2);
    // Another 401 (a sign-in refusal) is the answer, not a reason to try again.
    fakeFetch(() => json(401, { error: { code: "UNAUTHORIZED", message: "expired" } }));
    await expect(apiRequest("GET", "/api/v1/internal/account/me")).rejects.toMatchObject({ status: 401 });
  });
});

describe("apiRequest", () => {
  it("sends the JSON headers and token, and a bearer only while signed in", async () => {
    useBridge();
    const { requests } = fakeFetch(() => json(200, { ok: true }));
    expect(await apiRequest("POST", "/api/v1/internal/project", { name: "A" })).toEqual({ ok: true });
    expect(requests[0].headers).toEqual({ "Content-Type": "application/json", "X-Quorvane-Page-Session": "5e".repeat(32) });
    expect(requests[0].body).toBe('{"name":"A"}');

    useAuthStore.getState().setSession("sess-1", null);
    await apiRequest("GET", "/api/v1/internal/projects");
    expect(requests[1].headers["Authorization"]).toBe("Bearer sess-1");
    expect(requests[1].body).toBeUndefined();
  });

  it("a 404 rejects with the server's words as a sentence, its status and error object, and logs the route", async () => {
    const fake = useBridge();
    const body = '{"error":{"code":"NOT_FOUND","message":"project not found"}}';
    fakeFetch(() => new Response(body, { status: 404 }));
    const id = "0".repeat(32);
    await expect(getProject(id)).rejects.toThrow(/^Project not found\.$/);
    const failure = await getProject(id).catch((caught: unknown) => caught);
    expect(failure).toBeInstanceOf(ApiError);
    expect(failure).toMatchObject({
      status: 404,
      body: { error: { code: "NOT_FOUND", message: "project not found" } },
      detail: `API GET /api/v1/internal/project/${id}: 404 ${body}`,
    });
    await flush();
    const failed = fake.logLines().find((l) => l.message === "API call failed");
    expect(failed).toMatchObject({ level: "error", target: "ui::api" });
    expect(failed?.fields).toMatchObject({ method: "GET", path: `/api/v1/internal/project/${id}`, status: 404, error: body });
    expect(typeof failed?.fields?.duration_ms).toBe("number");
  });

  it.each([
    ["204 resolves with nothing and reads no body", 204, null, undefined],
    ["200 with an empty body resolves with nothing", 200, "", undefined],
    ["200 with a non-JSON body resolves with nothing", 200, "<html>", undefined],
    ["200 with JSON resolves with it", 200, '{"a":1}', { a: 1 }],
  ])("%s", async (_name, status, text, expected) => {
    useBridge();
    const response = new Response(text, { status });
    const read = vi.spyOn(response, "text");
    fakeFetch(() => response);
    expect(await apiRequest("PUT", "/x")).toEqual(expected);
    expect(read).toHaveBeenCalledTimes(status === 204 ? 0 : 1);
  });

  it("a network failure rejects as the application not running, cut off in flight, and is logged", async () => {
    const fake = useBridge();
    const failure = new TypeError("Failed to fetch");
    fakeFetch(() => Promise.reject(failure));
    const rejected = await apiRequest("GET", "/x").catch((e: unknown) => e);
    expect(rejected).toBeInstanceOf(AppUnreachableError);
    // The request had gone out: the application may have received it.
    expect(rejected).toMatchObject({ message: "Quorvane is not running", cutOff: true });
    await flush();
    expect(fake.logLines()).toContainEqual(
      expect.objectContaining({ message: "API call network error", fields: { method: "GET", path: "/x", error: "Failed to fetch" } }),
    );
  });

  it.each([
    [2000, false],
    [2001, true],
  ])("a call of %i ms is logged as slow: %s", async (duration, slow) => {
    const fake = useBridge();
    let now = 1000;
    vi.spyOn(performance, "now").mockImplementation(() => now);
    fakeFetch(() => {
      now += duration;
      return json(200, {});
    });
    await apiRequest("GET", "/x");
    await flush();
    const messages = fake.logLines().map((l) => l.message);
    expect(messages.includes("slow API call")).toBe(slow);
    expect(fake.logLines().find((l) => l.message === "API call complete")).toMatchObject({
      level: "debug",
      target: "ui::api",
      fields: { method: "GET", path: "/x", status: 200, duration_ms: duration },
    });
  });
});

describe("fetchAllPages", () => {
  it("fetches 1,200 rows in three pages of 500, passing the escaped cursor", async () => {
    useBridge();
    const rows = Array.from({ length: 1200 }, (_, i) => ({ id: `r${i}` }));
    const { requests } = fakeFetch((request) => {
      const after = new URL(request.url).searchParams.get("after");
      const start = after === null ? 0 : Number(after.split("|")[1]) + 1;
      const data = rows.slice(start, start + 500);
      const last = start + data.length - 1;
      const hasMore = last < rows.length - 1;
      return json(200, { data, has_more: hasMore, next_cursor: hasMore ? `2026-01-01 00:00|${last}` : null });
    });
    const all = await fetchAllPages<{ id: string }>("/api/v1/internal/projects");
    expect(all).toEqual(rows);
    expect(requests.map((r) => r.url.slice(BASE.length))).toEqual([
      "/api/v1/internal/projects?limit=500",
      "/api/v1/internal/projects?limit=500&after=2026-01-01%2000%3A00%7C499",
      "/api/v1/internal/projects?limit=500&after=2026-01-01%2000%3A00%7C999",
    ]);
  });

  it("joins the limit with & when the path has a query, and stops when the cursor is missing", async () => {
    useBridge();
    const { requests } = fakeFetch(() => json(200, { data: [{ id: "a" }], has_more: true, next_cursor: null }));
    expect(await fetchAllPages("/x?status=open")).toEqual([{ id: "a" }]);
    expect(requests.map((r) => r.url)).toEqual([`${BASE}/x?status=open&limit=500`]);
  });

  it("a failing page rejects the whole list", async () => {
    useBridge();
    let calls = 0;
    fakeFetch(() => (++calls === 1 ? json(200, { data: [{ id: "a" }], has_more: true, next_cursor: "c" }) : new Response("boom", { status: 500 })));
    await expect(fetchAllPages("/x")).rejects.toMatchObject({ message: "Quorvane could not finish this: boom.", detail: "API GET /x?limit=500&after=c: 500 boom" });
  });
});

describe("workspaceRequest", () => {
  it("rejects an empty success body and logs nothing", async () => {
    const fake = useBridge();
    fakeFetch(() => new Response("", { status: 200 }));
    await expect(workspaceRequest("PUT", "/links/1", { coupling_level: "loose" })).rejects.toThrow();
    fakeFetch(() => new Response("gone", { status: 410 }));
    await expect(workspaceRequest("GET", "/workspaces")).rejects.toThrow(/^Gone\.$/);
    // A body that is not JSON is kept as its text.
    await expect(workspaceRequest("GET", "/workspaces")).rejects.toMatchObject({ status: 410, body: "gone" });
    fakeFetch(() => new Response(null, { status: 204 }));
    expect(await workspaceRequest("DELETE", "/links/1")).toBeUndefined();
    await flush();
    expect(fake.logLines()).toEqual([]);
  });
});

describe("postLlmJson", () => {
  it.each([
    [
      "a JSON error with code and retry",
      503,
      '{"error":{"code":"SERVICE_UNAVAILABLE","message":"busy"},"retry_after_seconds":7}',
      { message: "Busy.", code: "SERVICE_UNAVAILABLE", retry_after_seconds: 7 },
    ],
    ["a JSON error without code or message", 400, "{}", { message: "Something went wrong. Please try again.", code: "UNKNOWN" }],
    ["an HTML body", 502, `<html>${"x".repeat(300)}</html>`, { message: "Something went wrong inside Quorvane. Please try again.", code: "GATEWAY_ERROR" }],
  ])("%s", async (_name, status, body, expected) => {
    useBridge();
    fakeFetch(() => new Response(body, { status }));
    const failure = (await postLlmJson(`${BASE}/api/v1/internal/llm/novi-coder`, { a: 1 }).catch((e) => e)) as LlmError;
    expect(failure).toBeInstanceOf(LlmError);
    expect({ message: failure.message, code: failure.code, ...(failure.retry_after_seconds !== undefined ? { retry_after_seconds: failure.retry_after_seconds } : {}) }).toEqual(expected);
  });

  it("times out after 260 s without a response head", async () => {
    useBridge();
    vi.useFakeTimers();
    vi.stubGlobal(
      "fetch",
      vi.fn((_url: string, init: RequestInit) => new Promise((_resolve, reject) => init.signal!.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError"))))),
    );
    const pending = postLlmJson("http://x/llm", {}).catch((e) => e);
    await vi.advanceTimersByTimeAsync(259_999);
    await vi.advanceTimersByTimeAsync(1);
    const failure = await pending;
    expect(failure).toMatchObject({ message: "Request timed out", code: "CLIENT_TIMEOUT" });
  });

  it("a caller's cancellation rejects with the cancellation itself", async () => {
    useBridge();
    vi.stubGlobal(
      "fetch",
      vi.fn((_url: string, init: RequestInit) => new Promise((_resolve, reject) => init.signal!.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError"))))),
    );
    const controller = new AbortController();
    const reason = new DOMException("user left", "AbortError");
    const pending = postLlmJson("http://x/llm", {}, controller.signal).catch((e) => e);
    await flush();
    controller.abort(reason);
    expect(await pending).toBe(reason);
  });

  it("a network failure becomes NETWORK_ERROR and is logged with the endpoint", async () => {
    const fake = useBridge();
    fakeFetch(() => Promise.reject(new TypeError("connection refused")));
    const failure = await postLlmJson("http://x/llm", {}).catch((e) => e);
    expect(failure).toMatchObject({ message: "Quorvane could not be reached. Check that it is running, then try again.", code: "NETWORK_ERROR" });
    await flush();
    expect(fake.logLines()).toContainEqual(
      expect.objectContaining({ target: "ui::invoke", message: "fetch error", fields: { endpoint: "http://x/llm", error: "connection refused" } }),
    );
  });

  it.each([
    [undefined, true, "Something went wrong. Please try again."],
    ["UNAUTHORIZED", false, "Your session expired. Please sign in again."],
    ["VALIDATION_ERROR", false, "This request was rejected as invalid. If it keeps happening after updating the app, please report it."],
    ["PAYLOAD_TOO_LARGE", false, expect.stringContaining("too large")],
    ["RATE_LIMITED", true, "Something went wrong. Please try again."],
    ["SERVICE_UNAVAILABLE", true, "The service is unreachable right now. Please try again in a moment."],
  ])("code %s: retryable %s", (code, retryable, message) => {
    expect(isRetryableLlmError(code)).toBe(retryable);
    expect(llmErrorMessage(code)).toEqual(message);
  });
});

describe("the page's own origin", () => {
  // The test page lives at http://localhost:<port>/, as the application's page at localhost would.
  const port = () => window.location.port;
  it.each([
    ["the other loopback name, same port", () => `http://127.0.0.1:${port()}`, () => window.location.origin],
    ["the same origin", () => window.location.origin, () => window.location.origin],
    ["another port", () => "http://127.0.0.1:1", () => "http://127.0.0.1:1"],
    ["another scheme", () => `https://127.0.0.1:${port()}`, () => `https://127.0.0.1:${port()}`],
    ["another host", () => `http://example.org:${port()}`, () => `http://example.org:${port()}`],
  ])("%s", (_name, base, expected) => {
    expect(pageOwnBase(base())).toBe(expected());
  });

  it("requests of a page opened at localhost go to its own origin", async () => {
    useBridge({ get_api_base: () => `http://127.0.0.1:${window.location.port}` });
    const { requests } = fakeFetch(() => json(200, {}));
    await apiRequest("GET", "/api/v1/internal/projects");
    expect(requests[0].url).toBe(`${window.location.origin}/api/v1/internal/projects`);
  });
});

describe("openExternal", () => {
  // This shell has no link opener of its own: the default refuses and a new window opens instead.
  afterEach(() =>
    setLinkOpener(async () => {
      throw new Error("this shell cannot open links");
    }),
  );

  it.each([["javascript:alert(1)"], ["file:///etc/passwd"], ["mailto:support@quorvane.dev"], ["data:text/html,x"], ["/relative"]])(
    "refuses %s with a log line and opens nothing",
    async (link) => {
      const fake = useBridge();
      const opener = vi.fn(async () => {});
      setLinkOpener(opener);
      const open = vi.spyOn(window, "open").mockImplementation(() => null);
      await openExternal(link);
      await expect(shellOpen(link)).rejects.toThrow("only http and https links are opened");
      expect(opener).not.toHaveBeenCalled();
      expect(open).not.toHaveBeenCalled();
      await flush();
      const refused = fake.logLines().filter((l) => l.target === "ui::open-external");
      expect(refused).toEqual([expect.objectContaining({ level: "error", message: "link refused: only http and https links are opened" })]);
      expect(JSON.stringify(refused)).not.toContain(link.slice(link.indexOf(":") + 1));
    },
  );

  it("hands web addresses to the shell's opener", async () => {
    useBridge();
    const opener = vi.fn(async () => {});
    setLinkOpener(opener);
    await openExternal("http://localhost:1420/docs");
    await shellOpen("https://example.org/a");
    expect(opener.mock.calls).toEqual([["http://localhost:1420/docs", undefined], ["https://example.org/a", undefined]]);
  });

  it("falls back to a new window and logs when the shell cannot open the link", async () => {
    const fake = useBridge();
    const open = vi.spyOn(window, "open").mockImplementation(() => null);
    await openExternal("https://example.org/docs");
    expect(open).toHaveBeenCalledWith("https://example.org/docs", "_blank", "noopener,noreferrer");
    await flush();
    expect(fake.logLines()).toContainEqual(
      expect.objectContaining({ level: "error", target: "ui::open-external", message: "shell.open failed", fields: expect.objectContaining({ url: "https://example.org/docs" }) }),
    );
  });
});
