// @vitest-environment node
import { describe, expect, it } from "vitest";
import {
  buildPhaseEdges,
  parseGlobs,
  parsePhaseDependencies,
  renumbering,
  reorderPhases,
  withAddedEntry,
  withoutEntryAt,
  type PhaseRow,
} from "../../src/screens/phases/phaseLogic";
import { layoutInput, layoutPhaseGraph } from "../../src/screens/phases/DependencyGraphView";

const phase = (id: string, phase_order: number, extra: Partial<PhaseRow> = {}): PhaseRow => ({ id, name: id, phase_order, ...extra });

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
    ["absent", undefined, [], false],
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
    ["absent", undefined, []],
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
