// The layered layout of the drawn graph, computed by ELK in a worker so the page stays
// responsive while it runs.

import ELK from "elkjs/lib/elk-api";
import elkWorkerUrl from "elkjs/lib/elk-worker.min.js?url";
import type { TopologyEdge, TopologyNode } from "./graph";

export const NODE_WIDTH = 220;
export const NODE_HEIGHT = 60;

let engine: InstanceType<typeof ELK> | null = null;
function elk() {
  engine ??= new ELK({ workerUrl: elkWorkerUrl });
  return engine;
}

export async function layoutGraph(nodes: TopologyNode[], edges: TopologyEdge[]): Promise<Map<string, { x: number; y: number }>> {
  const positions = new Map<string, { x: number; y: number }>();
  if (nodes.length === 0) return positions;
  const ids = new Set(nodes.map((node) => node.id));
  const result = await elk().layout({
    id: "root",
    layoutOptions: {
      "elk.algorithm": "layered",
      "elk.direction": "RIGHT",
      "elk.spacing.nodeNode": "32",
      "elk.layered.spacing.nodeNodeBetweenLayers": "72",
      "elk.edgeRouting": "ORTHOGONAL",
    },
    children: nodes.map((node) => ({ id: node.id, width: NODE_WIDTH, height: NODE_HEIGHT })),
    edges: edges
      .filter((edge) => ids.has(edge.source_id) && ids.has(edge.target_id))
      .map((edge) => ({ id: edge.id, sources: [edge.source_id], targets: [edge.target_id] })),
  });
  for (const child of result.children ?? []) positions.set(child.id, { x: child.x ?? 0, y: child.y ?? 0 });
  return positions;
}
