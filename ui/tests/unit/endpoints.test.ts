// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeBridge, fakeFetch, json } from "./support";

const bridge = vi.hoisted(() => ({ invoke: null as null | ((c: string, a?: Record<string, unknown>) => Promise<unknown>) }));
vi.mock("../../src/client/bridge", () => ({
  invokeCommand: (command: string, args?: Record<string, unknown>) => bridge.invoke!(command, args),
}));

import * as api from "../../src/client/endpoints";
import * as contextApi from "../../src/screens/context/api";
import * as importApi from "../../src/screens/import/api";
import * as hooksApi from "../../src/screens/hooks/api";
import * as historyApi from "../../src/screens/history/api";
import * as searchApi from "../../src/screens/search/api";
import * as settingsApi from "../../src/screens/settings/api";
import * as topologyApi from "../../src/screens/topology/api";
import { resetApiClientForTests } from "../../src/client/api";

const BASE = "http://127.0.0.1:4000";
const P = "0123456789abcdef0123456789abcdef";

beforeEach(() => {
  resetApiClientForTests();
  bridge.invoke = fakeBridge({ get_api_base: () => BASE, get_local_api_token: () => "t".repeat(64), log_from_frontend: () => null }).invoke;
});
afterEach(() => vi.unstubAllGlobals());

describe("endpoint catalogue", () => {
  it.each<[string, () => Promise<unknown>, string, string, unknown]>([
    ["getProject", () => api.getProject(P), "GET", `/project/${P}`, undefined],
    ["updateProject sends list fields as JSON text", () => api.updateProject(P, { constraints: '["a"]' }), "PUT", `/project/${P}`, { constraints: '["a"]' }],
    ["getProjectSettings", () => api.getProjectSettings(P), "GET", `/projects/${P}/settings`, undefined],
    ["setActiveTicket with no task", () => api.setActiveTicket(P, null), "PUT", `/projects/${P}/active-ticket`, { task_id: null }],
    ["previewHookInstall is a dry run", () => hooksApi.previewHookInstall({ project_id: P, agent_id: "codex" }), "POST", "/hooks/install?dry_run=true", { project_id: P, agent_id: "codex" }],
    ["installAgent escapes the agent name", () => api.installAgent("a/b", P), "POST", "/agents/a%2Fb/install", { project_id: P }],
    ["listPendingEdgeChanges", () => contextApi.listPendingEdgeChanges(P), "GET", `/projects/${P}/edge-changes?status=pending`, undefined],
    ["searchAll escapes the text", () => searchApi.searchAll("a&b c"), "GET", "/search?q=a%26b+c", undefined],
    [
      "listChanges with filters",
      () => historyApi.listChanges(P, { classifications: ["drift", "growth"], userAction: "pending" }, 50),
      "GET",
      `/changes?project_id=${P}&classification=drift%2Cgrowth&user_action=pending&limit=50&offset=50`,
      undefined,
    ],
    ["listChanges without filters", () => historyApi.listChanges(P, { classifications: [] }, 0), "GET", `/changes?project_id=${P}&limit=50&offset=0`, undefined],
    ["listVersionEvents", () => api.listVersionEvents("task", P), "GET", `/version/events?entity_type=task&entity_id=${P}`, undefined],
    ["listIngestionItems without a filter", () => importApi.listIngestionItems("s1"), "GET", "/import/items?scan_id=s1", undefined],
    ["setIngestionItemStatus with an edit", () => importApi.setIngestionItemStatus("i1", "accepted", "x"), "PUT", "/import/items/i1/status", { status: "accepted", edited_content: "x" }],
    ["setIngestionItemStatus without an edit", () => importApi.setIngestionItemStatus("i1", "rejected"), "PUT", "/import/items/i1/status", { status: "rejected" }],
    ["getTopologyNode escapes the node id", () => topologyApi.getTopologyNode(P, "file:src/a b.ts"), "GET", `/project/${P}/topology/node/file%3Asrc%2Fa%20b.ts`, undefined],
    ["listEnforcementProposals", () => settingsApi.listEnforcementProposals(P, "pending"), "GET", `/enforcement/proposals?project_id=${P}&status=pending`, undefined],
    ["rejectEnforcementProposal", () => settingsApi.rejectEnforcementProposal("e1"), "POST", "/enforcement/proposals/reject", { id: "e1" }],
    ["updateLink through the workspace variant", () => api.updateLink("l1", "tight"), "PUT", "/links/l1", { coupling_level: "tight" }],
  ])("%s", async (_name, call, method, path, body) => {
    const { requests } = fakeFetch(() => json(200, {}));
    await call();
    expect(requests).toHaveLength(1);
    expect([requests[0].method, requests[0].url]).toEqual([method, `${BASE}/api/v1/internal${path}`]);
    expect(requests[0].body === undefined ? undefined : JSON.parse(requests[0].body)).toEqual(body);
  });

  it("a route the application does not serve yet fails like any other", async () => {
    fakeFetch(() => new Response('{"error":{"code":"NOT_IMPLEMENTED"}}', { status: 501 }));
    await expect(topologyApi.getTopology(P)).rejects.toMatchObject({
      message: "This is not available in this version of Quorvane.",
      detail: `API GET /api/v1/internal/project/${P}/topology: 501 {"error":{"code":"NOT_IMPLEMENTED"}}`,
    });
  });

  it("whole lists go through the page loop", async () => {
    const { requests } = fakeFetch(() => json(200, { data: [{ id: "h1" }], has_more: false, next_cursor: null }));
    expect((await api.listHooks(P)).map((hook) => hook.id)).toEqual(["h1"]);
    expect(requests[0].url).toBe(`${BASE}/api/v1/internal/project/${P}/hooks?limit=500`);
  });
});
