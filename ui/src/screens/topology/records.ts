// The records of the topology screen, read from the local API's answers with the shared member
// readers (a missing or mistyped member reads as its default).

import { isJsonObject, listOf, number, numberOrNull, object, text, textOrNull } from "../../client/records";

export interface TopologyNode {
  id: string;
  project_id: string;
  kind: string;
  name: string;
  qualifier: string | null;
  source_file: string | null;
  source_line: number | null;
  attrs_json: string;
}

export function readTopologyNode(value: unknown): TopologyNode {
  const o = object(value);
  return {
    id: text(o, "id"),
    project_id: text(o, "project_id"),
    kind: text(o, "kind"),
    name: text(o, "name"),
    qualifier: textOrNull(o, "qualifier"),
    source_file: textOrNull(o, "source_file"),
    source_line: numberOrNull(o, "source_line"),
    attrs_json: text(o, "attrs_json"),
  };
}

export interface TopologyEdge {
  id: string;
  source_id: string;
  target_id: string;
  relation: string;
  extractor: string;
  source_file: string | null;
  source_line: number | null;
}

export function readTopologyEdge(value: unknown): TopologyEdge {
  const o = object(value);
  return {
    id: text(o, "id"),
    source_id: text(o, "source_id"),
    target_id: text(o, "target_id"),
    relation: text(o, "relation"),
    extractor: text(o, "extractor"),
    source_file: textOrNull(o, "source_file"),
    source_line: numberOrNull(o, "source_line"),
  };
}

export interface TopologyRun {
  id: string;
  started_at: string | null;
  finished_at: string | null;
  trigger: string;
  files_processed: number;
  nodes_upserted: number;
  edges_upserted: number;
  errors_json: string | null; // JSON text of the extractors' errors
}

function readTopologyRun(value: unknown): TopologyRun | null {
  if (!isJsonObject(value)) return null;
  return {
    id: text(value, "id"),
    started_at: textOrNull(value, "started_at"),
    finished_at: textOrNull(value, "finished_at"),
    trigger: text(value, "trigger"),
    files_processed: number(value, "files_processed"),
    nodes_upserted: number(value, "nodes_upserted"),
    edges_upserted: number(value, "edges_upserted"),
    errors_json: textOrNull(value, "errors_json"),
  };
}

export interface TopologyGraph {
  nodes: TopologyNode[];
  edges: TopologyEdge[];
  last_run: TopologyRun | null;
}

export function readTopologyGraph(value: unknown): TopologyGraph {
  const o = object(value);
  const data = object(o.data);
  return { nodes: listOf(data.nodes, readTopologyNode), edges: listOf(data.edges, readTopologyEdge), last_run: readTopologyRun(o.last_run) };
}

export interface TopologyNodeDetail {
  node: TopologyNode | null;
  inbound: TopologyEdge[];
  outbound: TopologyEdge[];
}

export function readTopologyNodeDetail(value: unknown): TopologyNodeDetail {
  const o = object(value);
  return {
    node: isJsonObject(o.node) ? readTopologyNode(o.node) : null,
    inbound: listOf(o.inbound, readTopologyEdge),
    outbound: listOf(o.outbound, readTopologyEdge),
  };
}
