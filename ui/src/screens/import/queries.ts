// The import screen's cached reads, with the shared ones.

import { queryOptions } from "@tanstack/react-query";
import { id, keys as sharedKeys, present, queries as sharedQueries } from "../../client/queries";
import * as api from "./api";

export const keys = {
  ...sharedKeys,
  seededHooks: (projectId?: string | null) => ["hooks", id(projectId), "seeded"] as const,
  ingestionItems: (scanId?: string | null, status?: string | null) => ["ingestionItems", id(scanId), status ?? ""] as const,
  ingestionGaps: (scanId?: string | null) => ["ingestionGaps", id(scanId)] as const,
  // The families above, of every scan and status: what a write that changes the findings
  // invalidates.
  everyIngestionItems: () => ["ingestionItems"] as const,
  everyIngestionGaps: () => ["ingestionGaps"] as const,
  pass2Estimate: (scanId?: string | null) => ["pass2Estimate", id(scanId)] as const,
  importReview: (projectId?: string | null) => ["importReview", id(projectId)] as const,
};

export const queries = {
  ...sharedQueries,
  // Under the hooks family: accepting one (a hook update) refreshes the list.
  seededHooks: (projectId?: string | null) =>
    queryOptions({
      queryKey: keys.seededHooks(projectId),
      queryFn: () => api.listSeededHooks(id(projectId)),
      enabled: present(projectId),
      retry: false,
    }),
  ingestionItems: (scanId?: string | null, status?: string | null) =>
    queryOptions({
      queryKey: keys.ingestionItems(scanId, status),
      queryFn: () => api.listIngestionItems(id(scanId), status),
      enabled: present(scanId),
    }),
  ingestionGaps: (scanId?: string | null) =>
    queryOptions({ queryKey: keys.ingestionGaps(scanId), queryFn: () => api.listIngestionGaps(id(scanId)), enabled: present(scanId) }),
  pass2Estimate: (scanId?: string | null) =>
    queryOptions({ queryKey: keys.pass2Estimate(scanId), queryFn: () => api.getPass2Estimate(id(scanId)), enabled: present(scanId) }),
  // Read once when the import screen opens: a review in progress is resumed from it.
  importReview: (projectId?: string | null) =>
    queryOptions({
      queryKey: keys.importReview(projectId),
      queryFn: () => api.getImportReview(id(projectId)),
      enabled: present(projectId),
      retry: false,
      staleTime: 0,
    }),
};
