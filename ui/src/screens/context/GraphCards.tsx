// The context editor's side cards: the selected node's edges with the new-edge form and the
// pending edge removals with re-derive; the scope suggestions; the file mappings with the
// new-mapping form.

import { useState } from "react";
import { useIsMutating, useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { AlertTriangle, File, FolderTree, Link2, Plus, RefreshCw, Trash2 } from "lucide-react";
import { queries } from "./api";
import { mutations } from "./mutations";
import { Button } from "../../widgets/button";
import { Badge, Card, CardContent, CardHeader, CardTitle, Input, Separator } from "../../widgets/basics";
import { CompactSelect } from "../../widgets/compactSelect";
import { showToast } from "../../widgets/toast";
import { ApiError } from "../../client/api";
import {
  NODE_UPDATE_KEY,
  RELATIONSHIPS,
  SCOPE_LEVELS,
  otherEnd,
  percent,
  type ScopeSuggestion,
} from "./contextModel";
import type { ContextNode } from "../../client/records";
import type { FileMapping } from "./records";

const options = (values: readonly string[]) => values.map((value) => ({ value, label: value }));
const reportFailure = (failure: Error) => showToast.error(failure.message);

export function EdgesCard({ projectId, selectedId }: { projectId: string; selectedId: string | null }) {
  const qc = useQueryClient();
  const all = mutations(qc);
  const edges = useQuery(queries.contextEdges(selectedId));
  const pending = useQuery(queries.pendingEdgeChanges(projectId));
  const createEdge = useMutation(all.createContextEdge);
  const deleteEdge = useMutation(all.deleteContextEdge);
  const rederive = useMutation(all.rederiveEdges);
  const accept = useMutation(all.acceptEdgeChange);
  const reject = useMutation(all.rejectEdgeChange);
  const [target, setTarget] = useState("");
  const [relationship, setRelationship] = useState<string>("depends_on");
  // The nodes an edge can reach: every other node of the project, by name.
  const nodes = useQuery(queries.contextNodes(projectId));
  const targets = (nodes.data ?? []).filter((node) => node.id !== selectedId).map((node) => ({ value: node.id, label: node.name || node.id }));

  const addEdge = () => {
    if (!selectedId || target.trim().length === 0) return;
    createEdge.mutate(
      { source_node_id: selectedId, target_node_id: target, relationship },
      {
        onSuccess: () => {
          setTarget("");
          setRelationship("depends_on");
          showToast.success("Edge created");
        },
        onError: reportFailure,
      },
    );
  };

  const runRederive = () =>
    rederive.mutate(projectId, {
      onSuccess: (answer) => {
        showToast.success(
          `Re-derive complete: +${answer.edges_added}, refreshed ${answer.edges_refreshed}, ${answer.removals_proposed} removals proposed`,
        );
      },
      onError: reportFailure,
    });

  const rows = edges.data ?? [];
  const removals = (pending.data ?? []).filter((change) => change.action === "remove");
  return (
    <Card>
      <CardHeader>
        <CardTitle className="flex items-center gap-2">
          <Link2 className="h-4 w-4" aria-hidden /> Edges
        </CardTitle>
      </CardHeader>
      <CardContent className="flex flex-col gap-3">
        {!selectedId ? (
          <p className="text-sm text-muted-foreground">Select a node to view edges</p>
        ) : (
          <>
            {rows.length === 0 ? (
              <p className="text-sm text-muted-foreground">No edges</p>
            ) : (
              <ul className="flex flex-col gap-1" aria-label="Edges of the selected node">
                {rows.map((edge) => (
                  <li key={edge.id} className="flex items-center gap-2 text-sm" data-testid="edge-row">
                    <span className="min-w-0 flex-1 truncate font-mono text-xs" title={otherEnd(edge, selectedId)}>
                      {otherEnd(edge, selectedId)}
                    </span>
                    <Badge variant="secondary">{edge.relationship}</Badge>
                    {edge.origin === "auto" && typeof edge.confidence === "number" && (
                      <Badge variant="outline">auto · {percent(edge.confidence)}</Badge>
                    )}
                    <Button
                      variant="ghost"
                      size="icon"
                      aria-label="Delete edge"
                      onClick={() =>
                        deleteEdge.mutate({ id: edge.id, sourceNodeId: edge.source_node_id, targetNodeId: edge.target_node_id })
                      }
                    >
                      <Trash2 className="h-4 w-4" />
                    </Button>
                  </li>
                ))}
              </ul>
            )}
            <CompactSelect aria-label="Target node" placeholder="Select the node it links to" value={target} options={targets} onChange={setTarget} />
            <div className="flex items-center gap-2">
              <CompactSelect aria-label="Relationship" className="flex-1" value={relationship} options={options(RELATIONSHIPS)} onChange={setRelationship} />
              <Button
                size="icon"
                aria-label="Add edge"
                onClick={addEdge}
                disabled={createEdge.isPending || target === ""}
                title={createEdge.isPending ? "Adding the edge…" : target === "" ? "Select the node it links to first." : undefined}
              >
                <Plus className="h-4 w-4" />
              </Button>
            </div>
          </>
        )}
        <Separator />
        <div className="flex items-center justify-between">
          <h4 className="text-sm font-medium">Pending edge removals</h4>
          <Button variant="outline" size="sm" onClick={runRederive} disabled={rederive.isPending}>
            <RefreshCw className="h-4 w-4" /> Re-derive
          </Button>
        </div>
        {removals.length === 0 ? (
          <p className="text-sm text-muted-foreground">No pending removals</p>
        ) : (
          <ul className="flex flex-col gap-1">
            {removals.map((change) => (
              <li key={change.id} className="flex items-center gap-2 text-sm">
                <span className="flex-1 font-mono text-xs">
                  {change.source_node_id.slice(0, 6)} → {change.target_node_id.slice(0, 6)} ({change.relationship})
                </span>
                <Button
                  size="sm"
                  variant="outline"
                  disabled={accept.isPending}
                  onClick={() => accept.mutate({ id: change.id, projectId }, { onSuccess: () => showToast.success("Edge removed"), onError: reportFailure })}
                >
                  Accept
                </Button>
                <Button
                  size="sm"
                  variant="ghost"
                  disabled={reject.isPending}
                  onClick={() => reject.mutate({ id: change.id, projectId }, { onSuccess: () => showToast.success("Edge kept"), onError: reportFailure })}
                >
                  Reject
                </Button>
              </li>
            ))}
          </ul>
        )}
      </CardContent>
    </Card>
  );
}

function SuggestionRow({ suggestion, onDismiss }: { suggestion: ScopeSuggestion; onDismiss: () => void }) {
  const qc = useQueryClient();
  const update = useMutation({ ...mutations(qc).updateContextNode, mutationKey: NODE_UPDATE_KEY });
  const [level, setLevel] = useState<string>(suggestion.level);
  const [name, setName] = useState(suggestion.scopeName);
  const anyUpdate = useIsMutating({ mutationKey: NODE_UPDATE_KEY }) > 0;
  const apply = () =>
    update.mutate(
      { id: suggestion.node.id, body: { scope_level: level, scope_name: name.trim() } },
      { onSuccess: () => showToast.success("Scope updated"), onError: reportFailure },
    );
  return (
    <li className="flex flex-wrap items-center gap-2 text-sm">
      <span className="font-medium">{suggestion.node.name}</span>
      <span className="max-w-[14rem] truncate font-mono text-xs text-muted-foreground" title={suggestion.glob}>
        {suggestion.glob}
      </span>
      <CompactSelect aria-label="Scope level" className="w-28" value={level} options={options(SCOPE_LEVELS)} onChange={setLevel} />
      <Input aria-label="Scope name" className="h-8 w-40" value={name} onChange={(e) => setName(e.target.value)} />
      <Button size="sm" onClick={apply} disabled={anyUpdate || name.trim().length === 0}>
        Apply
      </Button>
      <Button size="sm" variant="ghost" onClick={onDismiss}>
        Dismiss
      </Button>
    </li>
  );
}

export function ScopeSuggestionsCard({ suggestions, onDismiss }: { suggestions: ScopeSuggestion[]; onDismiss: (nodeId: string) => void }) {
  if (suggestions.length === 0) return null;
  return (
    <Card>
      <CardHeader>
        <CardTitle className="flex items-center gap-2">
          <FolderTree className="h-4 w-4" aria-hidden /> Scope Suggestions <Badge variant="secondary">{suggestions.length}</Badge>
        </CardTitle>
        <p className="text-sm text-muted-foreground">
          These project-scoped nodes map to a specific area. Review and apply a tighter scope, or dismiss.
        </p>
      </CardHeader>
      <CardContent>
        <ul className="flex flex-col gap-2">
          {suggestions.map((suggestion) => (
            <SuggestionRow key={suggestion.node.id} suggestion={suggestion} onDismiss={() => onDismiss(suggestion.node.id)} />
          ))}
        </ul>
      </CardContent>
    </Card>
  );
}

export function MappingsCard({ projectId, nodes, mappings }: { projectId: string; nodes: ContextNode[]; mappings: FileMapping[] }) {
  const qc = useQueryClient();
  const all = mutations(qc);
  const create = useMutation(all.createFileMapping);
  const remove = useMutation(all.deleteFileMapping);
  const [glob, setGlob] = useState("");
  const [nodeId, setNodeId] = useState("");
  // The service's reason for refusing what was typed, shown beside the field until it changes.
  const [globError, setGlobError] = useState<string | null>(null);
  const nodeName = (id: string | undefined) => nodes.find((node) => node.id === id)?.name ?? id ?? "";
  const add = () => {
    if (glob.trim().length === 0 || !nodeId) return;
    setGlobError(null);
    create.mutate(
      { project_id: projectId, glob_pattern: glob, context_node_id: nodeId },
      {
        onSuccess: () => {
          setGlob("");
          setNodeId("");
          showToast.success("Mapping created");
        },
        onError: (failure) => {
          if (failure instanceof ApiError && failure.status === 400) setGlobError(failure.message);
          else reportFailure(failure);
        },
      },
    );
  };
  return (
    <Card>
      <CardHeader>
        <CardTitle className="flex items-center gap-2">
          <File className="h-4 w-4" aria-hidden /> File Mappings
        </CardTitle>
      </CardHeader>
      <CardContent className="flex flex-col gap-2">
        {mappings.length > 0 && (
          <ul className="flex flex-col gap-1" aria-label="File mappings">
            {mappings.map((mapping) => (
              <li key={mapping.id} className="flex flex-col text-sm" data-testid="mapping-row">
                <div className="flex items-center gap-2">
                  <span className="min-w-0 font-mono text-xs [overflow-wrap:anywhere]">{mapping.glob_pattern}</span>
                  <span className="flex-1 truncate text-muted-foreground">{nodeName(mapping.context_node_id)}</span>
                  <Button variant="ghost" size="icon" aria-label="Delete mapping" onClick={() => remove.mutate({ id: mapping.id, projectId })}>
                    <Trash2 className="h-4 w-4" />
                  </Button>
                </div>
                {mapping.pattern_fault && (
                  <p className="flex items-start gap-1 text-xs text-destructive" data-testid="mapping-fault">
                    <AlertTriangle className="mt-0.5 h-3 w-3 shrink-0" aria-hidden />
                    <span className="[overflow-wrap:anywhere]">This pattern governs no file: {mapping.pattern_fault}. Delete it and map the files again.</span>
                  </p>
                )}
              </li>
            ))}
          </ul>
        )}
        <div className="flex items-center gap-2">
          <Input
            aria-label="Glob pattern"
            placeholder="Glob pattern (e.g. src/**/*.ts)"
            value={glob}
            aria-invalid={globError !== null}
            aria-describedby={globError !== null ? "mapping-glob-error" : undefined}
            onChange={(e) => {
              setGlob(e.target.value);
              setGlobError(null);
            }}
          />
          <CompactSelect
            aria-label="Mapped node"
            className="w-56 shrink-0"
            placeholder="Select node"
            value={nodeId}
            options={nodes.map((node) => ({ value: node.id, label: node.name ?? node.id }))}
            onChange={setNodeId}
          />
          <Button size="icon" aria-label="Add mapping" onClick={add} disabled={create.isPending}>
            <Plus className="h-4 w-4" />
          </Button>
        </div>
        {globError !== null && (
          <p id="mapping-glob-error" role="alert" className="text-xs text-destructive [overflow-wrap:anywhere]">
            {globError}
          </p>
        )}
      </CardContent>
    </Card>
  );
}
