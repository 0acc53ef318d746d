// The Context editor: the active project's context nodes grouped by scope level (with a type
// filter, an on/off switch, edit and delete), the selected node's edges, the pending removals
// of automatic edges with re-derive, scope suggestions and file mappings. Deleting a node asks
// first and names the edges and file mappings the server removes with it.

import { useMemo, useState } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { AlertCircle, FolderTree, Network, Pencil, Plus, Trash2 } from "lucide-react";
import { queries } from "./api";
import { mutations } from "./mutations";
import { useProjectStore } from "../../stores/stores";
import { scanContentPreview } from "../../shared/fieldReaders";
import { Button } from "../../widgets/button";
import { Badge, Card, Skeleton, Switch } from "../../widgets/basics";
import { CompactSelect } from "../../widgets/compactSelect";
import {
  AlertDialog,
  AlertDialogAction,
  AlertDialogCancel,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
} from "../../widgets/overlays";
import { cn } from "../../widgets/cn";
import { showToast } from "../../widgets/toast";
import { NODE_TYPES, NODE_UPDATE_KEY, groupNodes, otherEnd, scopeSuggestions } from "./contextModel";
import type { ContextNode } from "../../client/records";
import type { FileMapping } from "./records";
import { EdgesCard, MappingsCard, ScopeSuggestionsCard } from "./GraphCards";
import { NodeSheet } from "./NodeSheet";

const TYPE_FILTER_OPTIONS = [{ value: "all", label: "All types" }, ...NODE_TYPES.map((type) => ({ value: type, label: type }))];
const capital = (text: string) => text.charAt(0).toUpperCase() + text.slice(1);
const typeVariant = (type?: string) => (type === "rule" ? "default" : type === "spec" ? "secondary" : "outline");

export function ContextEditor() {
  const projectId = useProjectStore((s) => s.projectId);
  if (!projectId) return <p className="p-6 text-sm text-muted-foreground">No project selected.</p>;
  return <ContextEditorForProject key={projectId} projectId={projectId} />;
}

function DeleteNodeDialog({
  projectId,
  node,
  nodes,
  mappings,
  onClose,
}: {
  projectId: string;
  node: ContextNode;
  nodes: ContextNode[];
  mappings: FileMapping[];
  onClose: () => void;
}) {
  const qc = useQueryClient();
  const remove = useMutation(mutations(qc).deleteContextNode);
  const edges = useQuery(queries.contextEdges(node.id));
  const edgeRows = edges.data ?? [];
  const own = mappings.filter((mapping) => mapping.context_node_id === node.id);
  const nameOf = (id: string) => nodes.find((other) => other.id === id)?.name ?? id;
  // The dialog stays until the server has answered, so the answer is still heard.
  const confirm = (event: React.MouseEvent) => {
    event.preventDefault();
    remove.mutate(
      { id: node.id, projectId },
      {
        onSuccess: () => showToast.success("Node deleted"),
        onError: (failure) => showToast.error(failure.message),
        onSettled: onClose,
      },
    );
  };
  const plural = (count: number, word: string) => `${count} ${word}${count === 1 ? "" : "s"}`;
  return (
    <AlertDialog open onOpenChange={(open) => !open && onClose()}>
      <AlertDialogContent>
        <AlertDialogHeader>
          <AlertDialogTitle>Delete node "{node.name}"?</AlertDialogTitle>
          <AlertDialogDescription>
            {edges.isPending
              ? "Looking up what goes with it…"
              : `Its ${plural(edgeRows.length, "edge")} and ${plural(own.length, "file mapping")} are deleted with it.`}
          </AlertDialogDescription>
        </AlertDialogHeader>
        {(edgeRows.length > 0 || own.length > 0) && (
          <ul className="max-h-48 overflow-auto text-sm" data-testid="delete-node-dependents">
            {edgeRows.map((edge) => (
              <li key={edge.id}>
                Edge: {edge.relationship} {nameOf(otherEnd(edge, node.id))}
              </li>
            ))}
            {own.map((mapping) => (
              <li key={mapping.id} className="font-mono text-xs">
                Mapping: {mapping.glob_pattern}
              </li>
            ))}
          </ul>
        )}
        <AlertDialogFooter>
          <AlertDialogCancel>Cancel</AlertDialogCancel>
          <AlertDialogAction disabled={edges.isPending || remove.isPending} onClick={confirm}>
            Delete
          </AlertDialogAction>
        </AlertDialogFooter>
      </AlertDialogContent>
    </AlertDialog>
  );
}

function ContextEditorForProject({ projectId }: { projectId: string }) {
  const qc = useQueryClient();
  const nodesQuery = useQuery(queries.contextNodes(projectId));
  const mappingsQuery = useQuery(queries.fileMappings(projectId));
  const toggle = useMutation({ ...mutations(qc).updateContextNode, mutationKey: NODE_UPDATE_KEY });
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [typeFilter, setTypeFilter] = useState("all");
  const [sheet, setSheet] = useState<{ node: ContextNode | null; key: number } | null>(null);
  const [deleting, setDeleting] = useState<ContextNode | null>(null);
  const [dismissed, setDismissed] = useState<Set<string>>(() => new Set());

  const nodes = useMemo(() => nodesQuery.data ?? [], [nodesQuery.data]);
  const mappings = useMemo(() => mappingsQuery.data ?? [], [mappingsQuery.data]);
  const groups = useMemo(() => groupNodes(nodes, typeFilter), [nodes, typeFilter]);
  const suggestions = useMemo(() => scopeSuggestions(nodes, mappings, dismissed), [nodes, mappings, dismissed]);

  const flip = (node: ContextNode) =>
    toggle.mutate({ id: node.id, body: { active: !node.active } }, { onError: (failure) => showToast.error(failure.message) });

  let list;
  if (nodesQuery.isPending) {
    list = (
      <div className="flex flex-col gap-2">
        <Skeleton className="h-16" />
        <Skeleton className="h-16" />
        <Skeleton className="h-16" />
      </div>
    );
  } else if (nodesQuery.isError) {
    list = (
      <div role="alert" className="flex flex-col items-center gap-2 py-8 text-sm">
        <AlertCircle className="h-6 w-6 text-destructive" aria-hidden />
        <p>Couldn't load context nodes.</p>
        <Button variant="outline" size="sm" onClick={() => void nodesQuery.refetch()}>
          Retry
        </Button>
      </div>
    );
  } else if (groups.length === 0) {
    list = <p className="text-sm text-muted-foreground">No context nodes yet. Add one to get started.</p>;
  } else {
    list = (
      <div className="flex flex-col gap-4">
        {groups.map((group) => (
          <section key={group.level} aria-label={`${capital(group.level)} nodes`}>
            <h3 className="mb-2 flex items-center gap-2 text-sm font-medium">
              <FolderTree className="h-4 w-4" aria-hidden /> {capital(group.level)} <Badge variant="secondary">{group.nodes.length}</Badge>
            </h3>
            <div className="flex flex-col gap-2">
              {group.nodes.map((node) => (
                <Card
                  key={node.id}
                  data-testid="context-node"
                  onClick={() => setSelectedId(node.id)}
                  className={cn("flex min-w-0 cursor-pointer items-start gap-3 p-3", selectedId === node.id && "ring-2 ring-primary")}
                >
                  <div role="presentation" onClick={(event) => event.stopPropagation()}>
                    <Switch aria-label={`Active: ${node.name}`} checked={node.active !== false} onCheckedChange={() => flip(node)} />
                  </div>
                  <div className="min-w-0 flex-1">
                    <div className="flex flex-wrap items-center gap-2">
                      <span className="min-w-0 font-medium [overflow-wrap:anywhere]">{node.name}</span>
                      <Badge variant={typeVariant(node.type)}>{node.type}</Badge>
                      {node.scope_name && <Badge variant="outline">{node.scope_name}</Badge>}
                    </div>
                    <p className="line-clamp-2 text-xs text-muted-foreground [overflow-wrap:anywhere]">{scanContentPreview(node.content)}</p>
                  </div>
                  <Button
                    variant="ghost"
                    size="icon"
                    aria-label={`Edit ${node.name}`}
                    onClick={(event) => {
                      event.stopPropagation();
                      setSheet({ node, key: Date.now() });
                    }}
                  >
                    <Pencil className="h-4 w-4" />
                  </Button>
                  <Button
                    variant="ghost"
                    size="icon"
                    aria-label={`Delete ${node.name}`}
                    onClick={(event) => {
                      event.stopPropagation();
                      setDeleting(node);
                    }}
                  >
                    <Trash2 className="h-4 w-4" />
                  </Button>
                </Card>
              ))}
            </div>
          </section>
        ))}
      </div>
    );
  }

  return (
    <div className="flex min-w-0 flex-col gap-4 p-6">
      <div className="flex items-center gap-3">
        <Network className="h-5 w-5" aria-hidden />
        <h2 className="flex-1 text-xl font-semibold">Context Editor</h2>
        <CompactSelect aria-label="Type filter" className="w-36" value={typeFilter} options={TYPE_FILTER_OPTIONS} onChange={setTypeFilter} />
        <Button onClick={() => setSheet({ node: null, key: Date.now() })}>
          <Plus className="h-4 w-4" /> Add Node
        </Button>
      </div>
      {/* Tracks that may shrink below their content's one-line width: a long node wraps inside its
          own card instead of widening the panel past the window. */}
      <div className="grid grid-cols-[minmax(0,1fr)] gap-4 lg:grid-cols-[minmax(0,1fr)_320px]">
        <div className="min-w-0">{list}</div>
        <EdgesCard projectId={projectId} selectedId={selectedId} />
      </div>
      <ScopeSuggestionsCard suggestions={suggestions} onDismiss={(id) => setDismissed((old) => new Set(old).add(id))} />
      <MappingsCard projectId={projectId} nodes={nodes} mappings={mappings} />
      {sheet && <NodeSheet key={sheet.key} projectId={projectId} node={sheet.node} onClose={() => setSheet(null)} />}
      {deleting && <DeleteNodeDialog projectId={projectId} node={deleting} nodes={nodes} mappings={mappings} onClose={() => setDeleting(null)} />}
    </div>
  );
}
