// @vitest-environment node
// The readers that turn the API's JSON answers into the page's records: a missing member or one
// of the wrong type reads as its default, a list that is not a list is empty, and a reader
// never throws, whatever arrives.
import { describe, expect, it } from "vitest";
import { listOf, readActiveTicket, readAgent, readChangeSummary, readDecision, readDecomposition, readFolderListing, readHealthStatus, readHook, readInstallReport, readPhase, readProject, readReconciledTotal, readRepairReports, readSidecarStatusEvent, readStreamDone, readTask, readTopologySummary, readUpdateRecord, readVersionEvent } from "../../src/client/records";
import { readEnforcementCoverage } from "../../src/screens/settings/records";
import { readIngestionGap } from "../../src/screens/import/records";
import { readTopologyGraph, readTopologyNodeDetail } from "../../src/screens/topology/records";
import { readModelPhase, readModelTask, readNoviCoderAnswer, type ModelTask, type NoviCoderAnswer, readNoviCoderTurn } from "../../src/screens/novicoder/records";

const NOT_OBJECTS: unknown[] = [undefined, null, "text", 3, true, ["a"]];

describe("record readers", () => {
  it("read a whole answer member by member", () => {
    const phase = readPhase({
      id: "p1",
      project_id: "pr",
      name: "Core",
      phase_order: 2,
      status: "active",
      description: "d",
      acceptance_criteria: "a",
      boundary: "b",
      deliverables: "[]",
      dependencies: '["p0"]',
      path_globs: '["src/**"]',
      created_at: "c",
      updated_at: "u",
      extra: "not kept",
    });
    expect(phase).toEqual({
      id: "p1",
      project_id: "pr",
      name: "Core",
      phase_order: 2,
      status: "active",
      description: "d",
      acceptance_criteria: "a",
      boundary: "b",
      deliverables: "[]",
      dependencies: '["p0"]',
      path_globs: '["src/**"]',
      created_at: "c",
      updated_at: "u",
    });
  });

  it.each(NOT_OBJECTS)("read %j as a record of defaults", (value) => {
    expect(readProject(value)).toMatchObject({ id: "", name: "", tech_stack: "", active_task_id: null, report_hook_enabled: false });
    expect(readTask(value)).toMatchObject({ id: "", phase_id: "", status: "" });
    expect(readHook(value)).toMatchObject({ priority: 0, active: false, tool_filter: null, install_targets: [] });
    expect(readChangeSummary(value).pending_attention).toBe(0);
  });

  it("read members of the wrong type as their defaults", () => {
    const wrong = { id: 7, name: null, phase_order: "3", active_task_id: 5, report_hook_enabled: "true", agent_name: 1 };
    expect(readProject(wrong)).toMatchObject({ id: "", name: "", active_task_id: null, report_hook_enabled: false });
    expect(readPhase(wrong).phase_order).toBe(0);
    expect(readDecision(wrong).agent_name).toBeNull();
    // A number that is not finite is no count.
    expect(readChangeSummary({ total: Number.NaN, drift: 2 })).toMatchObject({ total: 0, drift: 2 });
  });

  it("keep only the texts of a list member, and read a list that is not one as empty", () => {
    expect(readHook({ install_targets: ["codex", 3, null, "cursor"] }).install_targets).toEqual(["codex", "cursor"]);
    expect(readHook({ install_targets: "codex" }).install_targets).toEqual([]);
    expect(listOf({ data: [] }, readTask)).toEqual([]);
    expect(listOf([{ id: "a" }, null], readTask).map((task) => task.id)).toEqual(["a", ""]);
  });

  it("read nested records and their absence", () => {
    expect(readActiveTicket({ task: { id: "t1", name: "N" } }).task).toMatchObject({ id: "t1", name: "N", status: "" });
    expect(readActiveTicket({ task: null }).task).toBeNull();
    expect(readAgent({ id: "codex", installed: true }).detection).toEqual({ detected: false, detected_paths: [], note: null });
    expect(readTopologyNodeDetail({ inbound: [{ id: "e" }] })).toMatchObject({ node: null, inbound: [{ id: "e", source_id: "" }], outbound: [] });
  });

  it("read the topology page from its data member, with or without a last run", () => {
    const graph = readTopologyGraph({ data: { nodes: [{ id: "n", kind: "route", name: "GET /" }], edges: "none" }, last_run: null });
    expect(graph.nodes.map((node) => [node.id, node.kind, node.source_line])).toEqual([["n", "route", null]]);
    expect(graph.edges).toEqual([]);
    expect(graph.last_run).toBeNull();
    expect(
      readTopologyGraph({ last_run: { id: "r", finished_at: "2026-01-01T00:00:00Z", errors_json: "[1]", files_processed: 29, nodes_upserted: 29 } }).last_run,
    ).toEqual({
      id: "r",
      started_at: null,
      finished_at: "2026-01-01T00:00:00Z",
      trigger: "",
      files_processed: 29,
      nodes_upserted: 29,
      edges_upserted: 0,
      errors_json: "[1]",
    });
    expect(readTopologySummary({ counts_by_kind: { route: 3, table: "2" } }).counts_by_kind).toEqual({ route: 3 });
  });

  it("read an install report keeping only the members it carries", () => {
    expect(readInstallReport({ agent_id: "codex", files_written: [".codex/config.toml", 1], gitignore_updated: true })).toEqual({
      agent_id: "codex",
      files_written: [".codex/config.toml"],
      gitignore_updated: true,
    });
    expect(readInstallReport({ agent_id: "codex", files_modified: [], gitignore_cleaned: "yes" })).toEqual({ agent_id: "codex", files_modified: [] });
  });

  it("read the stored 0/1 of a gap's selection as a flag", () => {
    expect([0, 1, true, "1", undefined].map((selected) => readIngestionGap({ selected }).selected)).toEqual([false, true, true, false, false]);
  });

  it("read every coverage count, absent ones as 0", () => {
    const coverage = readEnforcementCoverage({ constraints_total: 4, constraints_enforceable: 1, phases_total: "2" });
    expect(coverage.constraints_total).toBe(4);
    expect(coverage.constraints_enforceable).toBe(1);
    expect(coverage.phases_total).toBe(0);
    expect(Object.keys(coverage)).toHaveLength(10);
  });

  it("read a version event's optional members as null", () => {
    expect(readVersionEvent({ id: 4, event_type: "update", snapshot_id: "x" })).toMatchObject({
      id: 4,
      field_changed: null,
      old_value: null,
      snapshot_id: null,
    });
  });

  it("read a decomposition's list members as texts, and its phase order only when it is a number", () => {
    const [phase] = readDecomposition({ phases: [{ name: "A", phase_order: "1", tasks: ["t", { name: "u" }], deliverables: "x" }] }).phases;
    expect(phase).toEqual({
      name: "A",
      phase_order: null,
      description: "",
      tasks: ["t", '{"name":"u"}'],
      dependencies: [],
      deliverables: [],
      acceptance_criteria: [],
    });
    expect(readDecomposition({ phases: "none" }).phases).toEqual([]);
  });

  it.each<[string, unknown, { reply: string; structured: unknown }]>([
    ["a plain reply", { result: "Hello" }, { reply: "Hello", structured: null }],
    [
      "a structured result",
      { result: { goal_statement: "G" } },
      { reply: "", structured: expect.objectContaining({ goal_statement: "G", target_user: null, json: '{"goal_statement":"G"}' }) },
    ],
    ["a list is neither", { result: ["a"] }, { reply: "", structured: null }],
    ["no answer", undefined, { reply: "", structured: null }],
  ])("read a guided turn: %s", (_name, answer, expected) => {
    expect(readNoviCoderTurn(answer)).toEqual(expected);
  });

  // A structured answer: members the draft folds in are null when missing or of another type (so
  // the draft keeps what it had), texts the cards show are display text, odd lists are empty.
  it.each<[string, unknown, Partial<NoviCoderAnswer>]>([
    [
      "missing members",
      {},
      { goal_statement: null, scope_in: null, stack: null, phases: null, tasks: null, fork: null, tensions: [], notes: [], coverage_assessment: null },
    ],
    [
      "members of the wrong type",
      { goal_statement: 5, constraints: "none", fork: ["x"], rationale: { system: "S", pattern: 3 }, project_identity: "me", post_mvp: "later" },
      {
        goal_statement: null,
        constraints: null,
        fork: null,
        rationale: null,
        architecture_reasons: { system: "S", pattern: null, synergy: null },
        project_identity: null,
        post_mvp: [],
      },
    ],
    [
      "entries of the wrong shape",
      {
        constraints: ["Offline", 7, { constraint: 3, category: 1 }],
        scope_out: ["No chat", { non_goal: 4 }],
        stack: [{ category: "db", choice: 2 }],
        proposed_values: [{ field: "goal", value: ["a", 1] }],
        coverage_assessment: { goal: "complete", scope: { partly: true } },
      },
      {
        constraints: [
          { constraint: "Offline", category: null, rationale: "", alternatives_considered: null },
          { constraint: "", category: null, rationale: "", alternatives_considered: null },
          { constraint: "3", category: null, rationale: "", alternatives_considered: null },
        ],
        scope_out: [
          { non_goal: "No chat", rationale: "" },
          { non_goal: '{"non_goal":4}', rationale: "" },
        ],
        stack: [{ category: "db", choice: "2", rationale: "", version: null, complete: false }],
        proposed_values: [{ field: "goal", value: "a, 1", rationale: "" }],
        coverage_assessment: [
          ["goal", "complete"],
          ["scope", '{"partly":true}'],
        ],
      },
    ],
  ])("read a guided answer with %s", (_name, answer, expected) => {
    expect(readNoviCoderAnswer(answer)).toMatchObject(expected);
  });

  it.each<[string, unknown, Partial<ModelTask>]>([
    ["no members", {}, { name: null, task_order: null, spec: null, feature_refs: [], constraints: [], context_dependencies: [] }],
    [
      "members of other types",
      { name: 12, task_order: "2", spec: { a: 1 }, feature_refs: "login", constraints: { x: 1 }, context_dependencies: ["a", 2] },
      { name: "12", task_order: null, spec: '{"a":1}', feature_refs: [], constraints: [], context_dependencies: ["a", 2] },
    ],
    ["not an object", "Write the tests", { name: null, spec: null }],
  ])("read a proposed task with %s", (_name, task, expected) => {
    expect(readModelTask(task)).toMatchObject(expected);
  });

  it("reads a phase's optional texts as absent, and a list of features only when it is one", () => {
    expect(readModelPhase({ name: "A", status: 3, deliverables: ["API", 2], boundary: null, features_included: "all" })).toEqual({
      name: "A",
      status: null,
      description: "",
      features_included: null,
      deliverables: ["API", "2"],
      acceptance_criteria: null,
      boundary: null,
      estimated_effort: null,
      tasks: [],
    });
  });

  it.each<[string, unknown, { result: string | null; reply: string }]>([
    ["the message to the user before the result", { result: "r", message_to_user: "m" }, { result: "r", reply: "m" }],
    ["the result when there is no message", { result: "r" }, { result: "r", reply: "r" }],
    ["a structured message as JSON text", { message_to_user: { a: 1 } }, { result: null, reply: '{"a":1}' }],
    ["nothing", {}, { result: null, reply: "" }],
  ])("read the last frame of a streamed turn: %s", (_name, frame, expected) => {
    expect(readStreamDone(frame)).toEqual(expected);
  });
});

describe("event and health readers", () => {
  it("read a sidecar event only when it names a status, an unknown status as unknown", () => {
    expect(readSidecarStatusEvent({ status: "running", restart_count: 2 })).toEqual({ status: "running", message: null, restart_count: 2, will_restart: false });
    expect(readSidecarStatusEvent({ status: "exploded" })?.status).toBe("unknown");
    expect(readSidecarStatusEvent({ restart_count: 2 })).toBeNull();
    expect(readSidecarStatusEvent("running")).toBeNull();
  });

  it("read the health status with every flag false and the sidecar unknown by default", () => {
    expect(readHealthStatus(null)).toEqual({ gateway_configured: false, clerk_configured: false, sidecar_status: "unknown" });
    expect(readHealthStatus({ gateway_configured: "yes", clerk_configured: true, sidecar_status: "failed" })).toEqual({
      gateway_configured: false,
      clerk_configured: true,
      sidecar_status: "failed",
    });
  });

  it("read stale-path reports and the reconciled count", () => {
    expect(readRepairReports([{ agent_id: "codex", config_file: 3 }])).toEqual([{ agent_id: "codex", config_file: "", stale_command: "" }]);
    expect(readRepairReports({ agent_id: "codex" })).toEqual([]);
    expect([{ counts: { total: 4 } }, { counts: { total: "4" } }, { total: 4 }, null].map(readReconciledTotal)).toEqual([4, 0, 0, 0]);
  });

  it("read a folder listing and an update check's answer", () => {
    expect(readFolderListing({ path: "/home/u", parent: null, folders: ["a", 1, "b"] })).toEqual({ path: "/home/u", parent: null, folders: ["a", "b"] });
    expect(readFolderListing("nope")).toEqual({ path: "", parent: null, folders: [] });
    // No newer build is the empty answer, not a record of blanks.
    expect(readUpdateRecord(null)).toBeNull();
    expect(readUpdateRecord({ version: "0.2.0", currentVersion: "0.1.0", notes: 5 })).toEqual({ version: "0.2.0", currentVersion: "0.1.0", notes: null, date: null });
  });
});
