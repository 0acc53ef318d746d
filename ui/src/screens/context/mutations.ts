// The context screen's cached writes, with the shared ones: each one request at the moment the
// user acts, never retried, and on success the invalidations or removals its answer calls for.

import type { QueryClient } from "@tanstack/react-query";
import { mutations as sharedMutations, write } from "../../client/mutations";
import { keys, type ContextNodeWrite, createContextNode, updateContextNode, deleteContextNode, createContextEdge, deleteContextEdge, rederiveEdges, acceptEdgeChange, rejectEdgeChange, createFileMapping, deleteFileMapping } from "./api";

export function mutations(qc: QueryClient) {
  return {
    ...sharedMutations(qc),
    createContextNode: write(
      (body: ContextNodeWrite) => createContextNode(body),
      (_r, body) => ({ invalidate: [keys.contextNodes(body.project_id)] }),
      undefined,
      qc,
    ),
    updateContextNode: write(
      ({ id, body }: { id: string; body: ContextNodeWrite }) => updateContextNode(id, body),
      (node) => ({ invalidate: [keys.contextNodes(node.project_id)] }),
      undefined,
      qc,
    ),
    deleteContextNode: write(
      ({ id }: { id: string; projectId: string }) => deleteContextNode(id),
      (_r, { projectId }) => ({ invalidate: [keys.contextNodes(projectId)] }),
      undefined,
      qc,
    ),
    createContextEdge: write(
      (body: { source_node_id: string; target_node_id: string; relationship: string }) => createContextEdge(body),
      (_r, body) => ({ invalidate: [keys.contextEdges(body.source_node_id), keys.contextEdges(body.target_node_id)] }),
      undefined,
      qc,
    ),
    deleteContextEdge: write(
      ({ id }: { id: string; sourceNodeId: string; targetNodeId: string }) => deleteContextEdge(id),
      (_r, { sourceNodeId, targetNodeId }) => ({ invalidate: [keys.contextEdges(sourceNodeId), keys.contextEdges(targetNodeId)] }),
      "Failed to delete edge",
      qc,
    ),
    rederiveEdges: write(
      (projectId: string) => rederiveEdges(projectId),
      (_r, projectId) => ({ invalidate: [keys.pendingEdgeChanges(projectId), ["contextEdges"]] }),
      undefined,
      qc,
    ),
    acceptEdgeChange: write(
      ({ id }: { id: string; projectId?: string | null }) => acceptEdgeChange(id),
      (_r, { projectId }) => ({
        invalidate: [...(projectId ? [keys.pendingEdgeChanges(projectId)] : []), ["contextEdges"]],
      }),
      undefined,
      qc,
    ),
    rejectEdgeChange: write(
      ({ id }: { id: string; projectId?: string | null }) => rejectEdgeChange(id),
      (_r, { projectId }) => ({
        invalidate: [...(projectId ? [keys.pendingEdgeChanges(projectId)] : []), ["contextEdges"]],
      }),
      undefined,
      qc,
    ),
    createFileMapping: write(
      (body: { project_id: string; glob_pattern: string; context_node_id: string }) => createFileMapping(body),
      (_r, body) => ({ invalidate: [keys.fileMappings(body.project_id)] }),
      undefined,
      qc,
    ),
    deleteFileMapping: write(
      ({ id }: { id: string; projectId: string }) => deleteFileMapping(id),
      (_r, { projectId }) => ({ invalidate: [keys.fileMappings(projectId)] }),
      "Failed to delete mapping",
      qc,
    ),
  };
}
