import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, render, screen } from "@testing-library/react";
import { InfiniteQueryObserver, MutationObserver, QueryObserver, type QueryClient } from "@tanstack/react-query";
import { ApiError } from "../../src/client/api";
import { DISK_FULL_TEXT, MAYBE_NOT_SAVED_TEXT, NOT_SAVED_TEXT, createQueryClient, errorToastText, retryDelay } from "../../src/client/queryClient";
import { AppUnreachableError, reportUnreachable, useConnectionStore } from "../../src/client/connection";
import { mutations as contextWrites } from "../../src/screens/context/mutations";
import { mutations as historyWrites } from "../../src/screens/history/mutations";
import { mutations as importWrites } from "../../src/screens/import/mutations";
import { keys as importKeys } from "../../src/screens/import/queries";
import { mutations as phaseWrites } from "../../src/screens/phases/mutations";
import { mutations as ticketWrites } from "../../src/screens/tickets/mutations";
import { keys as contextKeys, queries as contextReads } from "../../src/screens/context/api";
import { queries as historyReads } from "../../src/screens/history/api";
import { queries as searchReads } from "../../src/screens/search/queries";
import { queries as topologyReads } from "../../src/screens/topology/api";
import { Toaster, showToast } from "../../src/widgets/toast";
import { failureText } from "../../src/client/logger";
import { fakeBridge, fakeFetch, json } from "./support";

// The writes these cases drive, each from the screen that owns it (the shared ones come with each).
const mutations = (qc: QueryClient) => ({ ...contextWrites(qc), ...historyWrites(qc), ...importWrites(qc), ...phaseWrites(qc), ...ticketWrites(qc) });
// The keys and reads likewise.
const keys = contextKeys;
const queries = { ...contextReads, ...historyReads, ...searchReads, ...topologyReads };

const bridge = vi.hoisted(() => ({ invoke: null as null | ((c: string, a?: Record<string, unknown>) => Promise<unknown>) }));
vi.mock("../../src/client/bridge", () => ({
  invokeCommand: (command: string, args?: Record<string, unknown>) => bridge.invoke!(command, args),
}));

const BASE = "http://127.0.0.1:4000";
let qc: QueryClient;

beforeEach(() => {
  bridge.invoke = fakeBridge({ get_api_base: () => BASE, get_local_api_token: () => "t".repeat(64), log_from_frontend: () => null }).invoke;
  qc = createQueryClient();
});
afterEach(() => {
  qc.clear();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

async function runWrite<V>(options: ReturnType<typeof mutations>[keyof ReturnType<typeof mutations>], vars: V) {
  const observer = new MutationObserver(qc, options as never);
  return observer.mutate(vars as never).catch((failure: unknown) => failure);
}

const toastTexts = () => [...document.querySelectorAll("[data-sonner-toast]")].map((node) => ({
  title: node.querySelector("[data-title]")?.textContent,
  visible: node.getAttribute("data-visible") === "true",
}));

describe("error toasts of writes", () => {
  it("shows exactly the operation's toast, gone after about 4 s, and at most three at once", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    fakeFetch(() => new Response('{"error":{"code":"NOT_FOUND"}}', { status: 404 }));
    render(<Toaster />);
    const write = mutations(qc).deleteContextEdge;
    await act(() => runWrite(write, { id: "e1", sourceNodeId: "a", targetNodeId: "b" }));
    expect(await screen.findByText("Failed to delete edge")).toBeTruthy();
    expect(toastTexts()).toEqual([{ title: "Failed to delete edge", visible: true }]);

    await act(() => vi.advanceTimersByTimeAsync(3500));
    expect(screen.queryByText("Failed to delete edge")).not.toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(1000));
    await act(() => vi.advanceTimersByTimeAsync(500));
    expect(screen.queryByText("Failed to delete edge")).toBeNull();

    for (let i = 0; i < 5; i++) await act(() => runWrite(write, { id: `e${i}`, sourceNodeId: "a", targetNodeId: "b" }));
    await act(() => vi.advanceTimersByTimeAsync(50));
    expect(toastTexts().filter((t) => t.visible).length).toBe(3);
  });

  it.each([
    ["a text", "Failed to delete mapping", new Error("API DELETE /x: 500 e"), "Failed to delete mapping"],
    ["true with an error", true, new Error("API DELETE /x: 500 e"), "API DELETE /x: 500 e"],
    ["true with a non-error", true, "refused", "Something went wrong"],
    ["absent", undefined, new Error("x"), null],
    ["false", false, new Error("x"), null],
    // A full disk is told whatever the write asked for: freeing space is the user's to do.
    ["absent, the disk full", undefined, new ApiError("POST", "/x", 507, '{"error":{"code":"DISK_FULL","message":"m"}}'), DISK_FULL_TEXT],
    ["a text, the disk full", "Failed to save", new ApiError("POST", "/x", 507, '{"error":{"code":"DISK_FULL","message":"m"}}'), DISK_FULL_TEXT],
    ["absent, a 507 of another code", undefined, new ApiError("POST", "/x", 507, '{"error":{"code":"OTHER"}}'), null],
  ])("the toast text when errorToast is %s", (_name, errorToast, failure, text) => {
    expect(errorToastText(errorToast, failure)).toBe(text);
  });

  // One failure, one toast: the write's own and the screen's report of the same full disk (with
  // or without words of its own before it) are one sentence, never the database's text.
  it("a full disk is one toast, whatever else the screen says of it", async () => {
    fakeFetch(() => new Response('{"error":{"code":"DISK_FULL","message":"database error: database or disk is full"}}', { status: 507 }));
    render(<Toaster />);
    const failure = await act(() => runWrite(mutations(qc).deleteContextEdge, { id: "e1", sourceNodeId: "a", targetNodeId: "b" }));
    expect(failureText(failure, "Couldn't delete")).toBe(DISK_FULL_TEXT);
    act(() => {
      showToast.error(failureText(failure, "Couldn't delete"));
      showToast.error(`Analysis failed: ${failureText(failure, "unknown error")}`);
    });
    await screen.findByText(DISK_FULL_TEXT);
    await act(() => new Promise((resolve) => setTimeout(resolve, 50)));
    expect(toastTexts()).toEqual([{ title: DISK_FULL_TEXT, visible: true }]);
    expect(document.body.textContent).not.toContain("database error");
    // Another failure still has its own toast beside it.
    act(() => void showToast.error("Failed to delete edge"));
    await screen.findByText("Failed to delete edge");
    expect(toastTexts().map((t) => t.title)).toEqual(expect.arrayContaining([DISK_FULL_TEXT, "Failed to delete edge"]));
  });

  it("a write without errorToast shows no toast from the cache", async () => {
    fakeFetch(() => new Response("nope", { status: 500 }));
    render(<Toaster />);
    const failure = await act(() => runWrite(mutations(qc).createPhase, { project_id: "p1", name: "A", phase_order: 1 }));
    expect(failure).toMatchObject({ message: "Quorvane could not finish this: nope.", detail: "API POST /api/v1/internal/phase: 500 nope" });
    expect(toastTexts()).toEqual([]);
  });

  it("a write is sent once, never retried", async () => {
    const { requests } = fakeFetch(() => new Response("busy", { status: 503 }));
    await runWrite(mutations(qc).setChangeAction, { id: "c1", userAction: "reviewed" });
    expect(requests).toHaveLength(1);
  });
});

describe("writes while the application is away", () => {
  it("a write made while it is away goes out at once rather than waiting, and the user is told it was not saved", async () => {
    fakeFetch(() => {
      throw new TypeError("Failed to fetch");
    });
    reportUnreachable();
    render(<Toaster />);
    const failure = await act(() => runWrite(mutations(qc).createPhase, { project_id: "p1", name: "A", phase_order: 1 }));
    expect(failure).toBeInstanceOf(AppUnreachableError);
    expect(await screen.findByText(MAYBE_NOT_SAVED_TEXT)).toBeTruthy();
    expect(useConnectionStore.getState()).toMatchObject({ reachable: false, uncertain: 1 });
  });

  it.each([
    ["never sent", new AppUnreachableError(false), NOT_SAVED_TEXT, { unsaved: 1, uncertain: 0 }],
    ["cut off in flight", new AppUnreachableError(true), MAYBE_NOT_SAVED_TEXT, { unsaved: 0, uncertain: 1 }],
  ])("a write %s says so in a toast that stays, and is counted for the notice", async (_name, failure, text, counts) => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    reportUnreachable();
    render(<Toaster />);
    const observer = new MutationObserver(qc, { mutationFn: () => Promise.reject(failure) });
    await act(() => observer.mutate().catch(() => undefined));
    expect(await screen.findByText(text)).toBeTruthy();
    expect(useConnectionStore.getState()).toMatchObject(counts);
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(screen.queryByText(text)).not.toBeNull();
  });
});

describe("invalidation and removal", () => {
  function seed(key: readonly unknown[]) {
    qc.setQueryData(key, ["cached"]);
  }
  const state = (key: readonly unknown[]) => {
    const query = qc.getQueryCache().find({ queryKey: key, exact: true });
    return query ? (query.state.isInvalidated ? "stale" : "fresh") : "gone";
  };

  it("deleting a project drops its records and marks the project list stale", async () => {
    fakeFetch(() => new Response(null, { status: 204 }));
    const keep = keys.phases("other");
    const dropped = [keys.project("p1"), keys.contextNodes("p1"), keys.fileMappings("p1"), keys.phases("p1"), keys.decisions("p1"), keys.hooks("p1")];
    [...dropped, keys.projects(), keep].forEach(seed);
    await runWrite(mutations(qc).deleteProject, "p1");
    expect(dropped.map(state)).toEqual(dropped.map(() => "gone"));
    expect(state(keys.projects())).toBe("stale");
    expect(state(keep)).toBe("fresh");
  });

  it("accepting an edge change refreshes every node's edge list and that project's pending changes", async () => {
    fakeFetch(() => json(200, {}));
    [keys.contextEdges("n1"), keys.contextEdges("n2"), keys.pendingEdgeChanges("p1"), keys.pendingEdgeChanges("p2")].forEach(seed);
    await runWrite(mutations(qc).acceptEdgeChange, { id: "x", projectId: "p1" });
    expect([keys.contextEdges("n1"), keys.contextEdges("n2"), keys.pendingEdgeChanges("p1"), keys.pendingEdgeChanges("p2")].map(state)).toEqual([
      "stale",
      "stale",
      "stale",
      "fresh",
    ]);
  });

  it("an update invalidates the list named by the project id of the answer", async () => {
    fakeFetch(() => json(200, { id: "ph1", project_id: "p2" }));
    [keys.phases("p1"), keys.phases("p2")].forEach(seed);
    await runWrite(mutations(qc).updatePhase, { id: "ph1", body: { name: "B" } });
    expect([keys.phases("p1"), keys.phases("p2")].map(state)).toEqual(["fresh", "stale"]);
  });

  // The import's writes refresh the findings and gaps of every scan and status they change, by
  // the keys the import screen reads them with.
  const scanReads = [importKeys.ingestionItems("s1", "accepted"), importKeys.ingestionItems("s2", null), importKeys.ingestionGaps("s1")];
  it.each([
    ["a scan", "startScan", "p1", { scan_id: "s3", items_count: 1, gaps_count: 0, is_rescan: false }, ["stale", "stale", "stale"]],
    ["a scope change", "setIngestionItemScope", { id: "i1", scopeLevel: "project", scopeName: "" }, {}, ["stale", "stale", "fresh"]],
    ["a gap selection", "selectGaps", { scanId: "s1", gapIds: ["g1"] }, {}, ["fresh", "fresh", "stale"]],
  ] as const)("%s refreshes the import's cached reads", async (_label, name, vars, answer, expected) => {
    fakeFetch(() => json(200, answer));
    [...scanReads, keys.projects()].forEach(seed);
    const outcome = await runWrite(mutations(qc)[name], vars);
    expect(outcome).not.toBeInstanceOf(Error);
    expect(scanReads.map(state)).toEqual(expected);
    expect(state(keys.projects())).toBe("fresh");
  });

  it("a refused status change puts the task back and refetches the list", async () => {
    let refuse: () => void = () => {};
    fakeFetch(() => new Promise<Response>((resolve) => (refuse = () => resolve(new Response("conflict", { status: 409 })))));
    const key = keys.tasks("ph1");
    qc.setQueryData(key, [{ id: "t1", status: "todo" }, { id: "t2", status: "todo" }]);
    const observer = new MutationObserver(qc, mutations(qc).changeTaskStatus);
    const pending = observer.mutate({ id: "t1", phaseId: "ph1", status: "done" }).catch(() => null);
    await vi.waitFor(() => expect(qc.getQueryData<{ status: string }[]>(key)?.[0].status).toBe("done"));
    refuse();
    await pending;
    expect(qc.getQueryData(key)).toEqual([{ id: "t1", status: "todo" }, { id: "t2", status: "todo" }]);
    expect(state(key)).toBe("stale");
  });
});

describe("reads", () => {
  it.each([
    [0, 1000],
    [1, 2000],
    [4, 16000],
    [5, 30000],
    [9, 30000],
  ])("retry delay after attempt %i is %i ms", (attempt, delay) => {
    expect(retryDelay(attempt)).toBe(delay);
  });

  it("a failed read is retried once; the repository connection never", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { requests } = fakeFetch(() => new Response('{"error":{"code":"NOT_FOUND"}}', { status: 404 }));
    const project = new QueryObserver(qc, queries.project("p1"));
    const stopProject = project.subscribe(() => {});
    await vi.advanceTimersByTimeAsync(1500);
    await vi.waitFor(() => expect(project.getCurrentResult().isError).toBe(true));
    stopProject();
    expect(requests.filter((r) => r.url.endsWith("/project/p1"))).toHaveLength(2);

    const connection = new QueryObserver(qc, queries.repoConnection("p1"));
    const stopConnection = connection.subscribe(() => {});
    await vi.advanceTimersByTimeAsync(1500);
    await vi.waitFor(() => expect(connection.getCurrentResult().isError).toBe(true));
    stopConnection();
    expect(requests.filter((r) => r.url.endsWith("/repo-connection"))).toHaveLength(1);
  });

  it.each([
    ["search of one character", queries.search("a"), false],
    ["search of two characters", queries.search("ab"), true],
    ["version events of an empty id", queries.versionEvents("task", ""), false],
    ["version events switched off", queries.versionEvents("task", "t1", false), false],
    ["topology node without a node", queries.topologyNode("p1", ""), false],
    ["project without an id", queries.project(null), false],
  ])("%s runs: %s", (_name, options, enabled) => {
    expect(options.enabled).toBe(enabled);
  });

  it("topology is fresh for 10 s, everything else for 30 s", () => {
    expect(queries.topology("p").staleTime).toBe(10_000);
    expect(queries.topologySummary("p").staleTime).toBe(10_000);
    expect(qc.getDefaultOptions().queries?.staleTime).toBe(30_000);
    expect(queries.topologyNode("p", "n").staleTime).toBeUndefined();
  });

  it("the change list asks for a next page only after a full page of 50", async () => {
    const { requests } = fakeFetch((request) => {
      const offset = Number(new URL(request.url).searchParams.get("offset"));
      return json(200, offset === 0 ? Array.from({ length: 50 }, (_, i) => ({ id: `c${i}` })) : []);
    });
    const options = queries.changes("p1", { classifications: ["drift", "growth"], userAction: null });
    expect(options.queryKey).toEqual(["changes", "p1", "drift,growth|all"]);
    const observer = new InfiniteQueryObserver(qc, options);
    const stop = observer.subscribe(() => {});
    await vi.waitFor(() => expect(observer.getCurrentResult().hasNextPage).toBe(true));
    await observer.fetchNextPage();
    stop();
    const result = observer.getCurrentResult();
    expect(result.data?.pages.map((page) => page.length)).toEqual([50, 0]);
    expect(result.hasNextPage).toBe(false);
    const urls = requests.map((r) => new URL(r.url));
    expect(urls.map((u) => [u.searchParams.get("classification"), u.searchParams.get("offset"), u.searchParams.get("limit")])).toContainEqual([
      "drift,growth",
      "50",
      "50",
    ]);
  });
});
