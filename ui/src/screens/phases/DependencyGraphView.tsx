// The phases as boxes in top-down layers, with an arrow from each phase to every phase depending
// on it. Loaded on first use of the planner's graph tab; it reads nothing itself and works on
// the phase list it is given. Dragged positions are not kept: the next list is laid out afresh.

import { useEffect, useState } from "react";
import {
  Background,
  BackgroundVariant,
  Controls,
  Handle,
  MarkerType,
  Position,
  ReactFlow,
  ReactFlowProvider,
  useEdgesState,
  useNodesState,
  type Edge,
  type Node,
  type NodeProps,
} from "@xyflow/react";
import "@xyflow/react/dist/style.css";
import ELK from "elkjs/lib/elk.bundled.js";
import { Badge } from "../../widgets/basics";
import { cn } from "../../widgets/cn";
import type { Phase } from "../../client/records";
import { buildPhaseEdges, type PhaseEdge } from "./phaseLogic";

export const PHASE_NODE_WIDTH = 240;
export const PHASE_NODE_HEIGHT = 80;

// A type alias, not an interface: the graph library asks for an indexable data object.
export type PhaseNodeData = {
  label: string;
  status: string;
  phaseOrder: number;
  description: string;
};

type PhaseNode = Node<PhaseNodeData, "phaseNode">;

const elk = new ELK();

// The graph handed to the layered layout engine: phases depended on above their dependents.
export function layoutInput(phases: readonly Phase[], edges: readonly PhaseEdge[]) {
  return {
    id: "root",
    layoutOptions: {
      "elk.algorithm": "layered",
      "elk.direction": "DOWN",
      "elk.spacing.nodeNode": "40",
      "elk.layered.spacing.nodeNodeBetweenLayers": "60",
      "elk.edgeRouting": "ORTHOGONAL",
    },
    children: phases.map((phase) => ({ id: phase.id, width: PHASE_NODE_WIDTH, height: PHASE_NODE_HEIGHT })),
    edges: edges.map((edge) => ({ id: edge.id, sources: [edge.source], targets: [edge.target] })),
  };
}

export async function layoutPhaseGraph(phases: readonly Phase[]): Promise<{ nodes: PhaseNode[]; edges: Edge[] }> {
  const edges = buildPhaseEdges(phases);
  if (phases.length === 0) return { nodes: [], edges: [] };
  const laid = await elk.layout(layoutInput(phases, edges));
  const positions = new Map((laid.children ?? []).map((child) => [child.id, { x: child.x ?? 0, y: child.y ?? 0 }]));
  const nodes: PhaseNode[] = phases.map((phase) => ({
    id: phase.id,
    type: "phaseNode",
    position: positions.get(phase.id) ?? { x: 0, y: 0 },
    data: { label: phase.name, status: phase.status, phaseOrder: phase.phase_order, description: phase.description },
  }));
  return {
    nodes,
    edges: edges.map((edge) => ({ id: edge.id, source: edge.source, target: edge.target, markerEnd: { type: MarkerType.ArrowClosed } })),
  };
}

const FRAME_BY_STATUS: Record<string, string> = {
  complete: "border-green-500 bg-green-50 dark:bg-green-950/40",
  active: "border-blue-500 bg-blue-50 dark:bg-blue-950/40",
};

function PhaseBox({ data }: NodeProps<PhaseNode>) {
  const variant = data.status === "active" ? "default" : data.status === "complete" ? "outline" : "secondary";
  return (
    <div
      data-status={data.status}
      className={cn(
        "flex min-h-[70px] w-[240px] flex-col justify-center gap-1 rounded-lg border-2 px-3 py-2 hover:border-primary",
        FRAME_BY_STATUS[data.status] ?? "border-border bg-card text-card-foreground",
      )}
    >
      <Handle type="target" position={Position.Top} isConnectable={false} />
      <div className="flex items-center gap-2">
        <span className="flex-1 truncate text-sm font-medium">{data.label}</span>
        <Badge variant={variant} className="px-1.5 text-[10px]">
          {data.status}
        </Badge>
      </div>
      <span className="text-xs text-muted-foreground">Phase {data.phaseOrder}</span>
      <Handle type="source" position={Position.Bottom} isConnectable={false} />
    </div>
  );
}

const nodeTypes = { phaseNode: PhaseBox };

function GraphCanvas({ phases, onPhaseClick }: DependencyGraphViewProps) {
  const [nodes, setNodes, onNodesChange] = useNodesState<PhaseNode>([]);
  const [edges, setEdges, onEdgesChange] = useEdgesState<Edge>([]);
  const [ready, setReady] = useState(false);

  useEffect(() => {
    // A layout finishing after a newer list (or after the view is gone) is dropped.
    let current = true;
    setReady(false);
    layoutPhaseGraph(phases).then(
      (graph) => {
        if (!current) return;
        setNodes(graph.nodes);
        setEdges(graph.edges);
        setReady(true);
      },
      () => {
        if (current) setReady(true);
      },
    );
    return () => {
      current = false;
    };
  }, [phases, setNodes, setEdges]);

  if (!ready && phases.length > 0) {
    return <div className="flex h-full items-center justify-center text-sm text-muted-foreground">Computing layout...</div>;
  }
  return (
    <ReactFlow
      nodes={nodes}
      edges={edges}
      nodeTypes={nodeTypes}
      onNodesChange={onNodesChange}
      onEdgesChange={onEdgesChange}
      onNodeClick={(_event, node) => onPhaseClick(node.id)}
      nodesConnectable={false}
      nodesDraggable
      elementsSelectable
      fitView
      fitViewOptions={{ padding: 0.2 }}
      minZoom={0.3}
      maxZoom={2}
      proOptions={{ hideAttribution: true }}
    >
      <Background variant={BackgroundVariant.Dots} gap={20} size={1} />
      <Controls showInteractive={false} />
    </ReactFlow>
  );
}

export interface DependencyGraphViewProps {
  phases: readonly Phase[];
  onPhaseClick: (phaseId: string) => void;
}

export function DependencyGraphView(props: DependencyGraphViewProps) {
  return (
    <ReactFlowProvider>
      <GraphCanvas {...props} />
    </ReactFlowProvider>
  );
}
