// @vitest-environment node
import { describe, expect, it } from "vitest";
import {
  buildPhaseEdges,
  parseGlobs,
  parsePhaseDependencies,
  renumbering,
  reorderPhases,
} from "../../src/screens/phases/phaseLogic";
import { withAddedEntry, withoutEntryAt } from "../../src/widgets/entryListEditor";
import { layoutInput, layoutPhaseGraph } from "../../src/screens/phases/DependencyGraphView";
import {
  acceptanceCount,
  changedFields,
  effectivePhaseId,
  firstLine,
  groupByStatus,
} from "../../src/screens/tickets/ticketLogic";
import {
  EMPTY_DECISION_FORM,
  forbidsCount,
  matchesFilter,
  newDecisionBody,
  parseForbids,
} from "../../src/screens/decisions/decisionLogic";
import { SEARCH_TARGETS, appendHits, groupHeading, groupHits, snippet } from "../../src/screens/search/searchLogic";
import { readDecision, readPhase, readTask, type Phase } from "../../src/client/records";
import { readSearchHit } from "../../src/screens/search/records";
import { readTaskReport } from "../../src/screens/tickets/records";
import { answerVariant, reportSections } from "../../src/screens/tickets/TaskEditorSheet";

const phase = (id: string, phase_order: number, extra: Partial<Phase> = {}): Phase => readPhase({ id, name: id, phase_order, ...extra });

describe("phase reordering", () => {
  const four = [phase("a", 1), phase("b", 2), phase("c", 3), phase("d", 4)];

  it("moving the fourth to the top renumbers all four", () => {
    const next = reorderPhases(four, "d", "a");
    expect(next?.map((p) => p.id)).toEqual(["d", "a", "b", "c"]);
    expect(renumbering(next!)).toEqual([
      { id: "d", phase_order: 1 },
      { id: "a", phase_order: 2 },
      { id: "b", phase_order: 3 },
      { id: "c", phase_order: 4 },
    ]);
  });

  it("swapping neighbours sends only the two that change", () => {
    const next = reorderPhases(four, "b", "c");
    expect(next?.map((p) => p.id)).toEqual(["a", "c", "b", "d"]);
    expect(renumbering(next!)).toEqual([
      { id: "c", phase_order: 2 },
      { id: "b", phase_order: 3 },
    ]);
  });

  it.each([
    ["no target", "b", null],
    ["the phase itself", "b", "b"],
    ["an unknown target", "b", "zz"],
    ["an unknown dragged phase", "zz", "a"],
  ])("a drop on %s changes nothing", (_name, active, over) => {
    expect(reorderPhases(four, active, over)).toBeNull();
  });

  it("gaps in the numbering are closed by the first move", () => {
    const gapped = [phase("a", 1), phase("b", 2), phase("n", 4), phase("c", 5)];
    expect(renumbering(reorderPhases(gapped, "a", "b")!)).toEqual([
      { id: "b", phase_order: 1 },
      { id: "a", phase_order: 2 },
      { id: "n", phase_order: 3 },
      { id: "c", phase_order: 4 },
    ]);
  });
});

describe("path globs and list entries", () => {
  it.each([
    ["absent", readPhase({}).path_globs, [], false],
    ["blank", "  ", [], false],
    ["an array of strings", '["src/**","lib/*.ts"]', ["src/**", "lib/*.ts"], false],
    ["an array with a number", '["src/**", 3]', [], true],
    ["an object", '{"a":1}', [], true],
    ["not JSON", "src/**", [], true],
  ])("%s", (_name, stored, globs, malformed) => {
    expect(parseGlobs(stored)).toEqual({ globs, malformed });
  });

  it("adds a trimmed new entry at the end and refuses blanks and duplicates", () => {
    expect(withAddedEntry(["src/**"], "  lib/**  ")).toEqual(["src/**", "lib/**"]);
    expect(withAddedEntry(["src/**"], " src/** ")).toBeNull();
    expect(withAddedEntry(["src/**"], "   ")).toBeNull();
  });

  it("removes by position, so one of two equal entries goes", () => {
    expect(withoutEntryAt(["a", "b", "a"], 2)).toEqual(["a", "b"]);
  });
});

describe("phase dependencies and the graph", () => {
  it.each([
    ["absent", readPhase({}).dependencies, []],
    ["a JSON array keeps its strings", '["x", 2, "y"]', ["x", "y"]],
    ["comma-separated ids", "x, y,,", ["x", "y"]],
    ["JSON that is not an array is split", '{"a":1}', ['{"a":1}']],
  ])("%s", (_name, stored, expected) => {
    expect(parsePhaseDependencies(stored)).toEqual(expected);
  });

  it("draws an edge from each known dependency to its dependent and ignores names and gone ids", () => {
    const phases = [
      phase("A", 1),
      phase("B", 2, { dependencies: '["A"]' }),
      phase("C", 3, { dependencies: "A, B" }),
      phase("D", 4, { dependencies: '["Phase One", "deleted-id", "A", "A"]' }),
    ];
    expect(buildPhaseEdges(phases)).toEqual([
      { id: "e-A-B", source: "A", target: "B" },
      { id: "e-A-C", source: "A", target: "C" },
      { id: "e-B-C", source: "B", target: "C" },
      { id: "e-A-D", source: "A", target: "D" },
    ]);
  });

  it("hands the layered engine downward layers and lays a dependency above its dependent", async () => {
    const phases = [phase("B", 2, { dependencies: '["A"]' }), phase("A", 1, { status: "complete" })];
    const input = layoutInput(phases, buildPhaseEdges(phases));
    expect(input.layoutOptions["elk.algorithm"]).toBe("layered");
    expect(input.layoutOptions["elk.direction"]).toBe("DOWN");
    expect(input.children).toEqual([
      { id: "B", width: 240, height: 80 },
      { id: "A", width: 240, height: 80 },
    ]);
    const graph = await layoutPhaseGraph(phases);
    const y = Object.fromEntries(graph.nodes.map((node) => [node.id, node.position.y]));
    expect(y.A).toBeLessThan(y.B);
    expect(graph.edges.map((edge) => edge.id)).toEqual(["e-A-B"]);
    expect(graph.nodes.find((node) => node.id === "A")?.data).toMatchObject({ label: "A", status: "complete", phaseOrder: 1 });
  });

  it("an empty list gives an empty graph", async () => {
    expect(await layoutPhaseGraph([])).toEqual({ nodes: [], edges: [] });
  });
});

describe("tickets board", () => {
  it.each([
    ["no phases", [], "p1", null],
    ["a selected phase of the project", [{ id: "a" }, { id: "b" }], "b", "b"],
    ["a phase of another project falls back to the first", [{ id: "a" }, { id: "b" }], "other", "a"],
    ["nothing selected", [{ id: "a" }], null, "a"],
  ])("effective phase: %s", (_name, phases, selected, expected) => {
    expect(effectivePhaseId(phases, selected)).toBe(expected);
  });

  it("groups tasks by status in list order and leaves unknown statuses out", () => {
    const tasks = [
      { id: "1", status: "done" },
      { id: "2", status: "backlog" },
      { id: "3", status: "blocked" },
      { id: "4", status: "done" },
    ].map(readTask);
    const columns = groupByStatus(tasks);
    expect(columns.done.map((t) => t.id)).toEqual(["1", "4"]);
    expect(columns.backlog.map((t) => t.id)).toEqual(["2"]);
    expect(Object.values(columns).flat()).toHaveLength(3);
  });

  it.each([
    ["empty", "", 0],
    ["three lines with Windows breaks and blank lines between", "a\r\n\r\n   \r\nb\r\nc", 3],
    ["one line", "only", 1],
  ])("acceptance criteria count: %s", (_name, text, count) => {
    expect(acceptanceCount(text)).toBe(count);
  });

  it("a card shows the spec's first line", () => {
    expect(firstLine("first\r\nsecond")).toBe("first");
  });

  it("a save carries only the fields changed since the task was opened", () => {
    const task = readTask({ id: "t", name: "N", spec: "S", constraints: "[]", acceptance_criteria: "" });
    expect(changedFields(task, { name: "N", spec: "S2", constraints: "[]", acceptance_criteria: "" })).toEqual({ spec: "S2" });
    expect(changedFields(task, { name: "N", spec: "S", constraints: "[]", acceptance_criteria: "" })).toEqual({});
    expect(changedFields(readTask({ id: "t", name: "N" }), { name: "", spec: "", constraints: "", acceptance_criteria: "x" })).toEqual({
      name: "",
      acceptance_criteria: "x",
    });
  });
});

describe("task reports", () => {
  const report = (edge_cases: unknown) =>
    readTaskReport({
      id: "r",
      definitions: "d",
      premises: "",
      analysis: "a",
      edge_cases,
      counterexample: "c",
      formal_conclusion: "f",
      answer: "PARTIAL",
    });
  it.each([
    ["null", null, false],
    ["empty", "", false],
    ["only spaces", "   ", false],
    ["text", "x", true],
  ])("edge cases %s", (_name, edge, shown) => {
    const titles = reportSections(report(edge)).map((s) => s.title);
    expect(titles.includes("Edge Cases")).toBe(shown);
    // Every other section shows, empty ones too, and the answer comes last.
    expect(titles.filter((t) => t !== "Edge Cases")).toEqual(["Definitions", "Premises", "Analysis", "Counterexample", "Formal Conclusion", "Answer"]);
  });

  it.each([
    ["YES", "default"],
    ["NO", "destructive"],
    ["PARTIAL", "secondary"],
  ])("answer %s has the %s badge", (answer, variant) => {
    expect(answerVariant(answer)).toBe(variant);
  });
});

describe("decision log", () => {
  it.each([
    ["default", "[]", [], false, 0],
    ["blank", "", [], false, 0],
    ["names", '["openssl","left-pad"]', ["openssl", "left-pad"], false, 2],
    ["two numbers: counted, but the editor starts empty", "[1,2]", [], true, 2],
    ["not JSON", "openssl", [], true, 0],
  ])("forbids %s", (_name, stored, list, malformed, count) => {
    expect(parseForbids(stored)).toEqual({ list, malformed });
    expect(forbidsCount(stored)).toBe(count);
  });

  it("filters on decision, rationale and agent name, case-insensitively and untrimmed", () => {
    const decision = readDecision({ id: "d", decision: "Use SQLite", rationale: "one file", agent_name: "Claude-X" });
    expect(matchesFilter(decision, "")).toBe(true);
    expect(matchesFilter(decision, "claude")).toBe(true);
    expect(matchesFilter(decision, "ONE FILE")).toBe(true);
    expect(matchesFilter(decision, " sqlite ")).toBe(false);
    expect(matchesFilter(readDecision({ id: "e", decision: "x" }), "claude")).toBe(false);
  });

  it("a new decision leaves out empty optional fields and keeps the decision text as typed", () => {
    expect(newDecisionBody("p", { ...EMPTY_DECISION_FORM, decision: " Use SQLite ", made_by: "" })).toEqual({
      project_id: "p",
      decision: " Use SQLite ",
      rationale: "",
    });
    expect(newDecisionBody("p", { ...EMPTY_DECISION_FORM, decision: "D", agent_name: "bot", alternatives_considered: "none" })).toEqual({
      project_id: "p",
      decision: "D",
      rationale: "",
      made_by: "user",
      agent_name: "bot",
      alternatives_considered: "none",
    });
  });
});

describe("search panel", () => {
  const hit = (entity_type: string, entity_id: string) => ({ entity_type, entity_id, name: entity_id, content: "" });

  it("groups hits by type in order of first occurrence, keeping answer order", () => {
    const groups = groupHits([hit("task", "t1"), hit("phase", "p1"), hit("task", "t2"), hit("context_node", "n1")]);
    expect(groups.map((g) => [g.type, g.hits.map((h) => h.entity_id)])).toEqual([
      ["task", ["t1", "t2"]],
      ["phase", ["p1"]],
      ["context_node", ["n1"]],
    ]);
  });

  it.each([
    ["task", "Tasks"],
    ["context_node", "Context_nodes"],
    ["project", "Projects"],
  ])("heading of %s is %s", (type, heading) => {
    expect(groupHeading(type)).toBe(heading);
  });

  it.each([
    [120, 120],
    [121, 120],
  ])("a snippet of %i characters shows %i", (length, shown) => {
    const text = "x".repeat(length);
    const cut = snippet(text);
    expect(Array.from(cut)).toHaveLength(shown);
    expect(cut.endsWith("…")).toBe(length > 120);
  });

  it("a further page adds only hits not shown yet", () => {
    expect(appendHits([hit("task", "a"), hit("task", "b")], [hit("task", "b"), hit("task", "c")]).map((h) => h.entity_id)).toEqual(["a", "b", "c"]);
  });

  it("reads missing fields as empty texts and knows where each kind leads", () => {
    expect(readSearchHit({ entity_type: "task" })).toEqual({ entity_type: "task", entity_id: "", name: "", content: "" });
    expect(SEARCH_TARGETS.task).toEqual({ panel: "task-manager", select: "selectedTaskId" });
    expect(SEARCH_TARGETS.context_node).toEqual({ panel: "context-editor" });
    expect(SEARCH_TARGETS.unknown).toBeUndefined();
  });
});
