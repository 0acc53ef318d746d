// The topology view's pure parts: the kind table, the filter, the cap that keeps a very large
// graph drawable, the run's age and error count, and the reading of the event stream's frames.

import type * as Records from "./records";

// The view needs less than the API's records hold: frames of the event stream carry only these.
export type TopologyNode = Pick<Records.TopologyNode, "id" | "kind" | "name"> &
  Partial<Pick<Records.TopologyNode, "qualifier" | "source_file" | "source_line">>;

export type TopologyEdge = Pick<Records.TopologyEdge, "id" | "source_id" | "target_id" | "relation" | "extractor">;

export interface KindStyle {
  label: string;
  color: string;
  descriptor: string;
}

const KINDS: Record<string, KindStyle> = {
  route: { label: "Route", color: "#3b82f6", descriptor: "HTTP route" },
  handler: { label: "Handler", color: "#6366f1", descriptor: "Rust handler fn" },
  ipc_command: { label: "IPC Command", color: "#a855f7", descriptor: "Desktop shell command" },
  table: { label: "Table", color: "#f59e0b", descriptor: "DB table" },
  sidecar_handler: { label: "Sidecar Handler", color: "#ec4899", descriptor: "Sidecar process handler" },
  ui_module: { label: "UI Module", color: "#10b981", descriptor: "User interface source file" },
  rust_module: { label: "Rust Module", color: "#f97316", descriptor: "Rust file / use path" },
  ts_module: { label: "TS Module", color: "#14b8a6", descriptor: "TypeScript file" },
  python_module: { label: "Python Module", color: "#eab308", descriptor: "Python file / import path" },
  go_module: { label: "Go Module", color: "#06b6d4", descriptor: "Go package / import path" },
  kotlin_module: { label: "Kotlin Module", color: "#8b5cf6", descriptor: "Kotlin file / import path" },
  java_module: { label: "Java Module", color: "#ef4444", descriptor: "Java file / import path" },
  gateway_call: { label: "Gateway Call", color: "#64748b", descriptor: "Outbound HTTP" },
};

export function kindStyle(kind: string): KindStyle {
  return KINDS[kind] ?? { label: kind, color: "#9ca3af", descriptor: kind };
}

export const INITIAL_KINDS: readonly string[] = ["route", "handler", "ipc_command", "table", "sidecar_handler", "ui_module"];
export const IMPORT_KINDS: readonly string[] = ["rust_module", "ts_module", "python_module", "go_module", "kotlin_module", "java_module"];

// The kinds shown before the user picks any: the routes, handlers and the like, and the import
// kinds as well where the graph has nothing else (a Python or Go package is all imports).
export function initialKinds(presentKinds: readonly string[]): Set<string> {
  const kinds = new Set(INITIAL_KINDS);
  if (!presentKinds.some((kind) => kinds.has(kind))) IMPORT_KINDS.forEach((kind) => kinds.add(kind));
  return kinds;
}

// What the last run derived, in words, for a graph with nothing stored: a run that read files
// but found no link between them keeps nothing (a node stays only while an edge joins it), and
// its counts are what it kept.
export function emptyRunText(run: { files_processed: number; nodes_upserted: number; edges_upserted: number } | null): string {
  if (!run) return "No topology yet. Run an import first, or click Rebuild to derive topology from the repository.";
  const files = run.files_processed === 1 ? "1 file" : `${run.files_processed} files`;
  if (run.files_processed === 0) return "The last run found no source files in the connected repository, so there is no topology to show.";
  return `The last run read ${files} and found no links between them (imports, routes, calls) that resolve inside the repository. Topology keeps only what a link joins, so there is nothing to show.`;
}

// "Hide imports" removes both module kinds; "Show imports" adds both.
export function importsShown(enabled: ReadonlySet<string>): boolean {
  return IMPORT_KINDS.some((kind) => enabled.has(kind));
}

export function toggleImports(enabled: ReadonlySet<string>): Set<string> {
  const next = new Set(enabled);
  if (importsShown(enabled)) IMPORT_KINDS.forEach((kind) => next.delete(kind));
  else IMPORT_KINDS.forEach((kind) => next.add(kind));
  return next;
}

export interface FilteredGraph {
  nodes: TopologyNode[];
  edges: TopologyEdge[];
}

export function filterGraph(
  nodes: readonly TopologyNode[],
  edges: readonly TopologyEdge[],
  enabled: ReadonlySet<string>,
  search: string,
): FilteredGraph {
  const needle = search.trim().toLowerCase();
  const kept = nodes.filter((node) => enabled.has(node.kind) && (needle === "" || node.name.toLowerCase().includes(needle)));
  const ids = new Set(kept.map((node) => node.id));
  return { nodes: kept, edges: edges.filter((edge) => ids.has(edge.source_id) && ids.has(edge.target_id)) };
}

// Laying out and drawing thousands of boxes would freeze the page, so at most NODE_CAP nodes
// are drawn: the most connected ones (ties by id, so the choice is stable), with the edges
// between them. The view says how many were left out.
export const NODE_CAP = 400;

export interface CappedGraph extends FilteredGraph {
  hidden: number;
}

export function capGraph(graph: FilteredGraph, cap = NODE_CAP): CappedGraph {
  if (graph.nodes.length <= cap) return { ...graph, hidden: 0 };
  const degree = new Map<string, number>();
  for (const edge of graph.edges) {
    degree.set(edge.source_id, (degree.get(edge.source_id) ?? 0) + 1);
    degree.set(edge.target_id, (degree.get(edge.target_id) ?? 0) + 1);
  }
  const ranked = [...graph.nodes].sort((a, b) => (degree.get(b.id) ?? 0) - (degree.get(a.id) ?? 0) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  const nodes = ranked.slice(0, cap);
  const ids = new Set(nodes.map((node) => node.id));
  return {
    nodes,
    edges: graph.edges.filter((edge) => ids.has(edge.source_id) && ids.has(edge.target_id)),
    hidden: graph.nodes.length - nodes.length,
  };
}

export function runAge(finishedAt: string | null | undefined, startedAt: string | null | undefined, now: number): string {
  const stamp = finishedAt ?? startedAt;
  if (!stamp) return "—";
  const time = Date.parse(stamp);
  if (Number.isNaN(time)) return "—";
  const seconds = Math.max(0, Math.floor((now - time) / 1000));
  if (seconds < 60) return `${seconds}s ago`;
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m ago`;
  if (seconds < 86400) return `${Math.floor(seconds / 3600)}h ago`;
  return new Date(time).toLocaleDateString("en-US", { month: "short", day: "numeric", year: "numeric" });
}

export function extractorErrorCount(errorsJson: string | null | undefined): number {
  if (!errorsJson || errorsJson === "[]") return 0;
  try {
    const parsed: unknown = JSON.parse(errorsJson);
    return Array.isArray(parsed) ? parsed.length : 0;
  } catch {
    return 0;
  }
}

