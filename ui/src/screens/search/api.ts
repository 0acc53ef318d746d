// The search panel's calls to the local API. Its cached reads are in queries.ts beside it, so a
// test can stand in for these calls alone.

import { apiRequest } from "../../client/api";
import { list, p, query } from "../../client/endpoints";
import { readSearchHit } from "./records";

export const searchAll = (text: string) => apiRequest("GET", p("/search" + query({ q: text }))).then(list(readSearchHit));
// One kind of search hit, from the given position in its ranking.
export const searchEntityPage = (text: string, entityType: string, offset: number) =>
  apiRequest("GET", p("/search" + query({ q: text, entity_type: entityType, offset }))).then(list(readSearchHit));
