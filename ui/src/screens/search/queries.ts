// The search panel's cached reads, with the shared ones.

import { infiniteQueryOptions, queryOptions } from "@tanstack/react-query";
import { keys as sharedKeys, queries as sharedQueries } from "../../client/queries";
import * as api from "./api";
import type { SearchHit } from "./records";

export const SEARCH_MIN_LENGTH = 2;

export const keys = {
  ...sharedKeys,
  search: (text: string | null | undefined) => ["search", text] as const,
};

export const queries = {
  ...sharedQueries,
  search: (text: string | null | undefined) =>
    queryOptions({
      queryKey: keys.search(text),
      queryFn: () => api.searchAll(text ?? ""),
      enabled: typeof text === "string" && text.length >= SEARCH_MIN_LENGTH,
    }),
};

// A group of search hits paged on from where the mixed answer stopped (its hits of one kind are
// the first ones of that kind's ranking). Under the search family's key, so invalidating
// ["search"] also drops the pages.
export const SEARCH_PAGE_SIZE = 20;
export const searchGroupKey = (text: string, entityType: string, offset: number) =>
  ["search", text, entityType, offset] as const;
export const searchGroupQuery = (text: string, entityType: string, offset: number, enabled: boolean) =>
  infiniteQueryOptions({
    queryKey: searchGroupKey(text, entityType, offset),
    queryFn: ({ pageParam }) => api.searchEntityPage(text, entityType, pageParam),
    initialPageParam: offset,
    getNextPageParam: (last: readonly SearchHit[], _all, lastParam: number) =>
      last.length < SEARCH_PAGE_SIZE ? undefined : lastParam + last.length,
    enabled: enabled && text.length >= SEARCH_MIN_LENGTH,
  });
