// @vitest-environment node
import { describe, expect, it } from "vitest";
import {
  capGraph,
  emptyRunText,
  extractorErrorCount,
  filterGraph,
  importsShown,
  initialKinds,
  kindStyle,
  runAge,
  toggleImports,
  type TopologyEdge,
  type TopologyNode,
} from "../../src/screens/topology/graph";

const node = (id: string, kind = "route", name = id): TopologyNode => ({ id, kind, name });
const edge = (id: string, source_id: string, target_id: string): TopologyEdge => ({ id, source_id, target_id, relation: "calls", extractor: "x" });

describe("the topology filter", () => {
  const nodes = [node("a", "route", "GET /Cart"), node("b", "handler", "cart_handler"), node("c", "ts_module", "cart.ts"), node("d", "route", "GET /user")];
  const edges = [edge("ab", "a", "b"), edge("bc", "b", "c"), edge("ad", "a", "d")];

  it.each([
    [["route", "handler"], "", ["a", "b", "d"], ["ab", "ad"]],
    [["route", "handler", "ts_module"], " CART ", ["a", "b", "c"], ["ab", "bc"]],
    [["route"], "user", ["d"], []],
    [[], "", [], []],
  ])("kinds %j and search %j keep nodes %j and edges %j", (kinds, search, nodeIds, edgeIds) => {
    const result = filterGraph(nodes, edges, new Set(kinds), search);
    expect(result.nodes.map((n) => n.id)).toEqual(nodeIds);
    expect(result.edges.map((e) => e.id)).toEqual(edgeIds);
  });

  it("shows and hides both import kinds together", () => {
    const onlyTs = new Set(["route", "ts_module"]);
    expect(importsShown(onlyTs)).toBe(true);
    expect([...toggleImports(onlyTs)]).toEqual(["route"]);
    expect([...toggleImports(new Set(["route"]))].sort()).toEqual([
      "go_module", "java_module", "kotlin_module", "python_module", "route", "rust_module", "ts_module",
    ]);
  });

  it("draws unknown kinds grey with their own id", () => {
    expect(kindStyle("perl_module")).toEqual({ label: "perl_module", color: "#9ca3af", descriptor: "perl_module" });
    expect(kindStyle("python_module").label).toBe("Python Module");
  });

  // A package that is all imports (Python, Go) opens with them shown; a graph with routes or
  // handlers opens on those, its imports hidden.
  it.each([
    [["python_module"], true],
    [["go_module", "python_module"], true],
    [["route", "ts_module"], false],
    [[], true],
  ])("graph of kinds %j opens with imports shown: %s", (present, shown) => {
    const kinds = initialKinds(present);
    expect(importsShown(kinds)).toBe(shown);
    expect(kinds.has("route")).toBe(true);
  });
});

describe("an empty topology says what the last run found", () => {
  it.each([
    [null, /^No topology yet\. Run an import first/],
    [{ files_processed: 0, nodes_upserted: 0, edges_upserted: 0 }, /found no source files/],
    [{ files_processed: 29, nodes_upserted: 0, edges_upserted: 0 }, /^The last run read 29 files and found no links between them/],
    [{ files_processed: 1, nodes_upserted: 0, edges_upserted: 0 }, /^The last run read 1 file and found no links/],
  ])("run %j", (run, said) => {
    expect(emptyRunText(run)).toMatch(said);
  });
});

describe("the drawing cap", () => {
  it("leaves a graph within the cap whole", () => {
    const graph = { nodes: [node("a"), node("b")], edges: [edge("ab", "a", "b")] };
    expect(capGraph(graph, 2)).toEqual({ ...graph, hidden: 0 });
  });

  it("keeps the most connected nodes, ties by id, and only the edges between them", () => {
    // hub h links to x, y, z; x and y also link; z is a leaf; l is alone
    const nodes = [node("z"), node("l"), node("y"), node("x"), node("h")];
    const edges = [edge("hx", "h", "x"), edge("hy", "h", "y"), edge("hz", "h", "z"), edge("xy", "x", "y")];
    const capped = capGraph({ nodes, edges }, 3);
    expect(capped.nodes.map((n) => n.id)).toEqual(["h", "x", "y"]);
    expect(capped.edges.map((e) => e.id)).toEqual(["hx", "hy", "xy"]);
    expect(capped.hidden).toBe(2);
  });

  it("brings 5,000 nodes down to the cap", () => {
    const many = Array.from({ length: 5000 }, (_, i) => node(`n${i}`));
    const links = many.slice(1).map((n, i) => edge(`e${i}`, "n0", n.id));
    const capped = capGraph({ nodes: many, edges: links });
    expect(capped.nodes).toHaveLength(400);
    expect(capped.nodes[0].id).toBe("n0");
    expect(capped.hidden).toBe(4600);
    expect(capped.edges).toHaveLength(399);
  });
});

describe("the run header", () => {
  const now = Date.parse("2026-03-10T12:00:00Z");
  it.each([
    [null, null, "—"],
    ["2026-03-10T11:59:30Z", null, "30s ago"],
    ["2026-03-10T11:58:30Z", null, "1m ago"],
    [null, "2026-03-10T09:00:00Z", "3h ago"],
    ["2026-03-08T12:00:00Z", null, "Mar 8, 2026"],
  ])("finished %s, started %s reads %s", (finished, startedAt, expected) => {
    expect(runAge(finished, startedAt, now)).toBe(expected);
  });

  it.each([
    [null, 0],
    ["[]", 0],
    ["not json", 0],
    ['["x"]', 1],
    ['["x","y"]', 2],
  ])("errors_json %j counts %d", (text, count) => {
    expect(extractorErrorCount(text)).toBe(count);
  });
});
