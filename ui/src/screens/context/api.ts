// The context screen's calls to the local API, and its cached reads (with the shared ones).

import { queryOptions } from "@tanstack/react-query";
import { apiRequest, fetchAllPages } from "../../client/api";
import { done, list, p } from "../../client/endpoints";
import { id, keys as sharedKeys, present, queries as sharedQueries } from "../../client/queries";
import * as r from "../../client/records";
import { readContextEdge, readEdgeChange, readEdgeRederivation, readFileMapping } from "./records";

// A context node write: the record's own fields, each optional; a create names its project.
export type ContextNodeWrite = Partial<Omit<r.ContextNode, "id" | "created_at" | "updated_at">>;
export const createContextNode = (body: ContextNodeWrite) => apiRequest("POST", p("/context-nodes"), body).then(r.readContextNode);
export const updateContextNode = (id: string, body: ContextNodeWrite) =>
  apiRequest("PUT", p(`/context-nodes/${id}`), body).then(r.readContextNode);
export const deleteContextNode = (id: string) => apiRequest("DELETE", p(`/context-nodes/${id}`)).then(done);
export const listNodeEdges = (nodeId: string) => apiRequest("GET", p(`/context-nodes/${nodeId}/edges`)).then(list(readContextEdge));
export const createContextEdge = (body: { source_node_id: string; target_node_id: string; relationship: string }) =>
  apiRequest("POST", p("/context-edges"), body).then(readContextEdge);
export const deleteContextEdge = (id: string) => apiRequest("DELETE", p(`/context-edges/${id}`)).then(done);
export const listPendingEdgeChanges = (projectId: string) =>
  apiRequest("GET", p(`/projects/${projectId}/edge-changes?status=pending`)).then(list(readEdgeChange));
export const rederiveEdges = (projectId: string) => apiRequest("POST", p(`/projects/${projectId}/edges/rederive`)).then(readEdgeRederivation);
export const acceptEdgeChange = (id: string) => apiRequest("POST", p(`/edge-changes/${id}/accept`)).then(done);
export const rejectEdgeChange = (id: string) => apiRequest("POST", p(`/edge-changes/${id}/reject`)).then(done);
export const listFileMappings = (projectId: string) => fetchAllPages(p(`/project/${projectId}/file-mappings`)).then(list(readFileMapping));
export const createFileMapping = (body: { project_id: string; glob_pattern: string; context_node_id: string }) =>
  apiRequest("POST", p("/file-mappings"), body).then(readFileMapping);
export const deleteFileMapping = (id: string) => apiRequest("DELETE", p(`/file-mappings/${id}`)).then(done);

export const keys = {
  ...sharedKeys,
  contextEdges: (nodeId?: string | null) => ["contextEdges", id(nodeId)] as const,
  pendingEdgeChanges: (projectId?: string | null) => ["edge-changes", id(projectId), "pending"] as const,
};

export const queries = {
  ...sharedQueries,
  contextEdges: (nodeId?: string | null) =>
    queryOptions({ queryKey: keys.contextEdges(nodeId), queryFn: () => listNodeEdges(id(nodeId)), enabled: present(nodeId) }),
  fileMappings: (projectId?: string | null) =>
    queryOptions({
      queryKey: keys.fileMappings(projectId),
      queryFn: () => listFileMappings(id(projectId)),
      enabled: present(projectId),
    }),
  pendingEdgeChanges: (projectId?: string | null) =>
    queryOptions({
      queryKey: keys.pendingEdgeChanges(projectId),
      queryFn: () => listPendingEdgeChanges(id(projectId)),
      enabled: present(projectId),
    }),
};
