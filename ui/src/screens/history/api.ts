// The history screen's calls to the local API, and its cached reads (with the shared ones).

import { infiniteQueryOptions, queryOptions } from "@tanstack/react-query";
import { apiRequest } from "../../client/api";
import { done, list, p, query } from "../../client/endpoints";
import { id, keys as sharedKeys, present, queries as sharedQueries } from "../../client/queries";
import { readChangeEvent, readSnapshot } from "./records";

export const CHANGES_PAGE = 50;
export interface ChangeFilter {
  classifications: string[];
  userAction?: string | null;
}
export const listChanges = (projectId: string, filter: ChangeFilter, offset: number, limit = CHANGES_PAGE) =>
  apiRequest(
    "GET",
    p(
      "/changes" +
        query({
          project_id: projectId,
          classification: filter.classifications.length > 0 ? filter.classifications.join(",") : undefined,
          user_action: filter.userAction || undefined,
          limit,
          offset,
        }),
    ),
  ).then(list(readChangeEvent));
export const setChangeAction = (id: string, userAction: string) =>
  apiRequest("PUT", p(`/changes/${id}/action`), { user_action: userAction }).then(done);
export const listSnapshots = () => apiRequest("GET", p("/version/snapshots")).then(list(readSnapshot));

// The selected classifications joined by ",", then "|", then the user-action filter or "all".
export function changeFilterText(filter: ChangeFilter): string {
  return `${filter.classifications.join(",")}|${filter.userAction || "all"}`;
}

export const keys = {
  ...sharedKeys,
  snapshots: () => ["snapshots"] as const,
  changes: (projectId: string | null | undefined, filter: ChangeFilter) =>
    ["changes", id(projectId), changeFilterText(filter)] as const,
};

export const queries = {
  ...sharedQueries,
  snapshots: () => queryOptions({ queryKey: keys.snapshots(), queryFn: listSnapshots }),
  // Offset pages of 50: a next page exists only when the last one was full.
  changes: (projectId: string | null | undefined, filter: ChangeFilter) =>
    infiniteQueryOptions({
      queryKey: keys.changes(projectId, filter),
      queryFn: ({ pageParam }) => listChanges(id(projectId), filter, pageParam),
      initialPageParam: 0,
      getNextPageParam: (lastPage, _pages, lastOffset) =>
        lastPage.length === CHANGES_PAGE ? lastOffset + CHANGES_PAGE : undefined,
      enabled: present(projectId),
    }),
};
