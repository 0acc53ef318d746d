// The topology screen's calls to the local API, and its cached reads (with the shared ones).

import { queryOptions } from "@tanstack/react-query";
import { apiRequest } from "../../client/api";
import { done, p } from "../../client/endpoints";
import { TOPOLOGY_STALE_MS, id, keys as sharedKeys, present, queries as sharedQueries } from "../../client/queries";
import { readTopologyGraph, readTopologyNodeDetail } from "./records";


export const getTopology = (projectId: string) => apiRequest("GET", p(`/project/${projectId}/topology`)).then(readTopologyGraph);
export const getTopologyNode = (projectId: string, nodeId: string) =>
  apiRequest("GET", p(`/project/${projectId}/topology/node/${encodeURIComponent(nodeId)}`)).then(readTopologyNodeDetail);
export const rebuildTopology = (projectId: string) => apiRequest("POST", p(`/project/${projectId}/topology/rebuild`)).then(done);
export const topologyEventsPath = (projectId: string) => p(`/project/${projectId}/topology/events`);

export const keys = {
  ...sharedKeys,
  topologyNode: (projectId?: string | null, nodeId?: string | null) =>
    ["topology", id(projectId), "node", id(nodeId)] as const,
};

export const queries = {
  ...sharedQueries,
  topology: (projectId?: string | null) =>
    queryOptions({
      queryKey: keys.topology(projectId),
      queryFn: () => getTopology(id(projectId)),
      enabled: present(projectId),
      staleTime: TOPOLOGY_STALE_MS,
    }),
  topologyNode: (projectId?: string | null, nodeId?: string | null) =>
    queryOptions({
      queryKey: keys.topologyNode(projectId, nodeId),
      queryFn: () => getTopologyNode(id(projectId), id(nodeId)),
      enabled: present(projectId) && present(nodeId),
    }),
};
