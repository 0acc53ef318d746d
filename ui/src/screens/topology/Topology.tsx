// The topology view: the project's code topology as a graph laid out left to right, narrowed
// by kind and name, with node details, rebuilds, and live refreshes from the topology stream.
// A graph beyond the drawing cap shows its most connected nodes and says how many are left out.

import { memo, useEffect, useMemo, useState } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { Background, Controls, Handle, Position, ReactFlow, ReactFlowProvider, type Edge, type Node, type NodeProps } from "@xyflow/react";
import "@xyflow/react/dist/style.css";
import { Info, Loader2, RotateCw, Search, Workflow, X } from "lucide-react";
import { queries } from "./api";
import { mutations } from "./mutations";
import { useProjectStore } from "../../stores/stores";
import { Badge, Card, Input, Skeleton } from "../../widgets/basics";
import { Button } from "../../widgets/button";
import { showToast } from "../../widgets/toast";
import {
  capGraph,
  emptyRunText,
  extractorErrorCount,
  filterGraph,
  importsShown,
  initialKinds,
  kindStyle,
  NODE_CAP,
  runAge,
  toggleImports,
} from "./graph";
import { layoutGraph } from "./layout";
import { subscribeTopologyEvents } from "./events";


const EMPTY_GRAPH_POLL_MS = 3000;

// A type alias: the graph library asks for an indexable data object.
type NodeData = {
  kind: string;
  label: string;
  qualifier?: string | null;
  source_file?: string | null;
  source_line?: number | null;
}

const TopologyNodeBox = memo(function TopologyNodeBox({ data }: NodeProps<Node<NodeData>>) {
  const style = kindStyle(data.kind);
  return (
    <div
      className="flex w-[220px] min-w-[180px] flex-col gap-0.5 rounded-md border px-2 py-1 text-xs"
      style={{ backgroundColor: `${style.color}1a`, borderColor: `${style.color}80` }}
    >
      <Handle type="target" position={Position.Left} />
      <div className="flex items-center gap-1">
        <Badge variant="outline" className="px-1 py-0 text-[10px]">
          {style.label}
        </Badge>
        {data.qualifier && (
          <Badge variant="secondary" className="px-1 py-0 font-mono text-[10px]">
            {data.qualifier}
          </Badge>
        )}
      </div>
      <div className="truncate font-medium" title={data.label}>
        {data.label}
      </div>
      <div className="truncate text-[10px] text-muted-foreground">{style.descriptor}</div>
      <Handle type="source" position={Position.Right} />
    </div>
  );
});

const NODE_TYPES = { topologyNode: TopologyNodeBox };

function NodeDetails({ projectId, nodeId, onClose }: { projectId: string; nodeId: string; onClose: () => void }) {
  const detailQuery = useQuery(queries.topologyNode(projectId, nodeId));
  const detail = detailQuery.data;
  const node = detail?.node ?? undefined;
  const inbound = detail?.inbound ?? [];
  const outbound = detail?.outbound ?? [];
  return (
    <aside className="flex w-[320px] shrink-0 flex-col gap-3 overflow-auto border-l p-3 text-sm" aria-label="Node Details">
      <div className="flex items-center">
        <h3 className="flex-1 font-medium">Node Details</h3>
        <Button variant="ghost" size="icon" aria-label="Close" onClick={onClose}>
          <X className="h-4 w-4" />
        </Button>
      </div>
      {!node ? (
        <div className="flex flex-col gap-2">
          <Skeleton className="h-4 w-full" />
          <Skeleton className="h-4 w-2/3" />
          <Skeleton className="h-4 w-1/2" />
        </div>
      ) : (
        <>
          <div className="flex gap-1">
            <Badge variant="outline">{kindStyle(node.kind).label}</Badge>
            {node.qualifier && <Badge variant="secondary" className="font-mono">{node.qualifier}</Badge>}
          </div>
          <div className="break-all font-medium" title={node.name}>
            {node.name}
          </div>
          {node.source_file && (
            <div className="font-mono text-xs text-muted-foreground">
              {node.source_file}
              {node.source_line !== null && node.source_line !== undefined ? `:${node.source_line}` : ""}
            </div>
          )}
          <section>
            <h4 className="font-medium">{inbound.length} inbound</h4>
            {inbound.length === 0 ? (
              <p className="italic text-muted-foreground">none</p>
            ) : (
              <ul className="font-mono text-xs">
                {inbound.map((edge) => (
                  <li key={edge.id} title={`${edge.extractor} — ${edge.relation}`}>
                    ← {edge.source_id} ({edge.relation})
                  </li>
                ))}
              </ul>
            )}
          </section>
          <section>
            <h4 className="font-medium">{outbound.length} outbound</h4>
            {outbound.length === 0 ? (
              <p className="italic text-muted-foreground">none</p>
            ) : (
              <ul className="font-mono text-xs">
                {outbound.map((edge) => (
                  <li key={edge.id} title={`${edge.extractor} — ${edge.relation}`}>
                    → {edge.target_id} ({edge.relation})
                  </li>
                ))}
              </ul>
            )}
          </section>
        </>
      )}
    </aside>
  );
}

export function Topology() {
  const projectId = useProjectStore((s) => s.projectId);
  const qc = useQueryClient();
  // An empty graph is read again every few seconds: a pass that finished before the live stream
  // was connected (an import's, a rebuild's) sends its delta to no one.
  const topologyQuery = useQuery({
    ...queries.topology(projectId),
    refetchInterval: (query) => ((query.state.data?.nodes.length ?? 0) > 0 ? false : EMPTY_GRAPH_POLL_MS),
  });
  const summaryQuery = useQuery(queries.topologySummary(projectId));
  const rebuild = useMutation(mutations(qc).rebuildTopology);
  // Null until the user picks kinds: the default depends on what the graph holds.
  const [pickedKinds, setPickedKinds] = useState<Set<string> | null>(null);
  const [search, setSearch] = useState("");
  const [selected, setSelected] = useState<string | null>(null);
  const [layout, setLayout] = useState<{ nodes: Node<NodeData>[]; edges: Edge[] } | null>(null);

  // Live deltas of this project refresh the page, the summary and an open node detail.
  useEffect(() => {
    if (!projectId) return;
    return subscribeTopologyEvents(projectId, () => void qc.invalidateQueries({ queryKey: ["topology", projectId] }));
  }, [projectId, qc]);

  const page = topologyQuery.data;
  const allNodes = useMemo(() => page?.nodes ?? [], [page?.nodes]);
  const allEdges = useMemo(() => page?.edges ?? [], [page?.edges]);
  const presentKinds = useMemo(() => [...new Set(allNodes.map((node) => node.kind))].sort(), [allNodes]);
  const enabledKinds = useMemo(() => pickedKinds ?? initialKinds(presentKinds), [pickedKinds, presentKinds]);
  const filtered = useMemo(() => filterGraph(allNodes, allEdges, enabledKinds, search), [allNodes, allEdges, enabledKinds, search]);
  const drawn = useMemo(() => capGraph(filtered), [filtered]);

  useEffect(() => {
    let current = true;
    setLayout(null);
    layoutGraph(drawn.nodes, drawn.edges)
      .then((positions) => {
        if (!current) return;
        const ids = new Set(drawn.nodes.map((node) => node.id));
        setLayout({
          nodes: drawn.nodes.map((node) => ({
            id: node.id,
            type: "topologyNode",
            position: positions.get(node.id) ?? { x: 0, y: 0 },
            data: { kind: node.kind, label: node.name, qualifier: node.qualifier, source_file: node.source_file, source_line: node.source_line },
          })),
          edges: drawn.edges
            .filter((edge) => ids.has(edge.source_id) && ids.has(edge.target_id))
            .map((edge) => ({
              id: edge.id,
              source: edge.source_id,
              target: edge.target_id,
              label: edge.relation,
              data: { relation: edge.relation, extractor: edge.extractor },
            })),
        });
      })
      .catch(() => {
        // a failed layout leaves the "Computing layout…" state; the next change tries again
      });
    return () => {
      current = false;
    };
  }, [drawn]);

  if (!projectId) return <p className="p-6 text-sm text-muted-foreground">No project selected.</p>;

  const lastRun = page?.last_run ?? null;
  const errors = lastRun ? extractorErrorCount(lastRun.errors_json) : 0;
  const counts = summaryQuery.data?.counts_by_kind ?? {};

  const runRebuild = async () => {
    try {
      await rebuild.mutateAsync(projectId);
      await qc.invalidateQueries({ queryKey: ["topology", projectId] });
      showToast.success("Topology rebuild queued");
    } catch (failure) {
      showToast.error(failure instanceof Error && failure.message ? failure.message : "Rebuild failed");
    }
  };

  const toggleKind = (kind: string) => {
    const next = new Set(enabledKinds);
    if (next.has(kind)) next.delete(kind);
    else next.add(kind);
    setPickedKinds(next);
  };

  const region = () => {
    if (topologyQuery.isLoading) return <p className="p-6 text-sm text-muted-foreground">Loading topology…</p>;
    if (allNodes.length === 0)
      return (
        <Card className="m-6 p-6 text-sm" role="status">
          {emptyRunText(lastRun)}
        </Card>
      );
    if (filtered.nodes.length === 0) return <p className="p-6 text-sm text-muted-foreground">No nodes match the current filters.</p>;
    if (!layout) return <p className="p-6 text-sm text-muted-foreground">Computing layout…</p>;
    return (
      <div className="relative h-full w-full" data-testid="topology-canvas">
        {drawn.hidden > 0 && (
          <div role="status" className="absolute left-2 top-2 z-10 flex items-center gap-2 rounded-md border bg-background/95 px-3 py-1.5 text-xs shadow">
            <Info className="h-3.5 w-3.5" />
            Showing the {NODE_CAP.toLocaleString("en-US")} most connected of {filtered.nodes.length.toLocaleString("en-US")} nodes. Narrow
            the filters or search to see the rest.
          </div>
        )}
        <ReactFlowProvider>
          <ReactFlow
            nodes={layout.nodes}
            edges={layout.edges}
            nodeTypes={NODE_TYPES}
            fitView
            fitViewOptions={{ padding: 0.2 }}
            minZoom={0.2}
            maxZoom={2}
            nodesConnectable={false}
            onlyRenderVisibleElements
            onNodeClick={(_event, node) => setSelected(node.id)}
            proOptions={{ hideAttribution: true }}
          >
            <Background gap={20} size={1} />
            <Controls showInteractive={false} />
          </ReactFlow>
        </ReactFlowProvider>
      </div>
    );
  };

  return (
    <div className="flex h-full flex-col">
      <div className="flex items-center gap-2 border-b px-4 py-2">
        <Workflow className="h-5 w-5" />
        <h2 className="text-lg font-semibold">Topology</h2>
        {lastRun && <Badge variant="secondary">Last run: {runAge(lastRun.finished_at, lastRun.started_at, Date.now())}</Badge>}
        {lastRun && (
          <span className="text-xs text-muted-foreground" data-testid="topology-run-counts">
            {lastRun.files_processed} files read, {allNodes.length} nodes and {allEdges.length} links kept
          </span>
        )}
        {errors > 0 && <Badge variant="destructive">{errors === 1 ? "1 extractor error" : `${errors} extractor errors`}</Badge>}
        <Button className="ml-auto" variant="outline" disabled={rebuild.isPending} onClick={() => void runRebuild()}>
          {rebuild.isPending ? <Loader2 className="h-4 w-4 animate-spin" /> : <RotateCw className="h-4 w-4" />} Rebuild
        </Button>
      </div>
      <div className="flex flex-wrap items-center gap-2 border-b px-4 py-2">
        {presentKinds.map((kind) => {
          const style = kindStyle(kind);
          const on = enabledKinds.has(kind);
          return (
            <button
              key={kind}
              type="button"
              aria-pressed={on}
              onClick={() => toggleKind(kind)}
              className="flex items-center gap-1 rounded-full border px-2 py-0.5 text-xs"
              style={on ? { backgroundColor: `${style.color}33`, borderColor: `${style.color}80` } : undefined}
            >
              {style.label}
              {(counts[kind] ?? 0) > 0 && <span className="rounded bg-muted px-1 font-mono">{counts[kind]}</span>}
            </button>
          );
        })}
        <Button variant="ghost" size="sm" onClick={() => setPickedKinds(toggleImports(enabledKinds))}>
          {importsShown(enabledKinds) ? "Hide imports" : "Show imports"}
        </Button>
        <div className="relative ml-auto">
          <Search className="absolute left-2 top-2 h-4 w-4 text-muted-foreground" />
          <Input className="h-8 w-56 pl-8" placeholder="Search nodes…" value={search} onChange={(event) => setSearch(event.target.value)} />
        </div>
      </div>
      <div className="flex min-h-0 flex-1">
        <div className="min-w-0 flex-1">{region()}</div>
        {selected && <NodeDetails projectId={projectId} nodeId={selected} onClose={() => setSelected(null)} />}
      </div>
    </div>
  );
}
