// The settings screen's cached reads, with the shared ones.

import { queryOptions } from "@tanstack/react-query";
import { id, keys as sharedKeys, present, queries as sharedQueries } from "../../client/queries";
import * as api from "./api";

export const keys = {
  ...sharedKeys,
  enforcementProposals: (projectId?: string | null, status?: string | null) =>
    ["enforcementProposals", id(projectId), status || "all"] as const,
  enforcementCoverage: (projectId?: string | null) => ["enforcementCoverage", id(projectId)] as const,
};

export const queries = {
  ...sharedQueries,
  enforcementProposals: (projectId?: string | null, status?: string | null) =>
    queryOptions({
      queryKey: keys.enforcementProposals(projectId, status),
      queryFn: () => api.listEnforcementProposals(id(projectId), status),
      enabled: present(projectId),
    }),
  enforcementCoverage: (projectId?: string | null) =>
    queryOptions({
      queryKey: keys.enforcementCoverage(projectId),
      queryFn: () => api.getEnforcementCoverage(id(projectId)),
      enabled: present(projectId),
    }),
};
