// The import screen's calls to the local API (scan ids are escaped like every query value: a
// server id is unchanged by it). Its cached reads are in queries.ts beside it, so a test can stand
// in for these calls alone.

import { apiRequest } from "../../client/api";
import { done, list, p, query } from "../../client/endpoints";
import { readHook } from "../../client/records";
import { readImportApplied, readImportReview, readIngestionGap, readIngestionItem, readPass2Estimate, readPass2Result } from "./records";

export const getImportReview = (projectId: string) =>
  apiRequest("GET", p("/import/review" + query({ project_id: projectId }))).then(readImportReview);
export const listIngestionItems = (scanId: string, status?: string | null) =>
  apiRequest("GET", p("/import/items" + query({ scan_id: scanId, status: status || undefined }))).then(list(readIngestionItem));
export const setIngestionItemStatus = (id: string, status: string, editedContent?: string) =>
  apiRequest(
    "PUT",
    p(`/import/items/${id}/status`),
    editedContent === undefined ? { status } : { status, edited_content: editedContent },
  ).then(done);
export const setIngestionItemScope = (id: string, scopeLevel: string, scopeName: string) =>
  apiRequest("PUT", p(`/import/items/${id}/scope`), { scope_level: scopeLevel, scope_name: scopeName }).then(done);
export const listIngestionGaps = (scanId: string) =>
  apiRequest("GET", p("/import/gaps" + query({ scan_id: scanId }))).then(list(readIngestionGap));
export const selectGaps = (scanId: string, gapIds: string[]) =>
  apiRequest("POST", p("/import/gaps/select"), { scan_id: scanId, gap_ids: gapIds }).then(done);
export const applyImport = (scanId: string, projectId: string) =>
  apiRequest("POST", p("/import/apply"), { scan_id: scanId, project_id: projectId }).then(readImportApplied);
// The repository's own hook commands an import seeded, inactive until the user accepts them.
export const listSeededHooks = (projectId: string) =>
  apiRequest("GET", p("/import/hooks" + query({ project_id: projectId }))).then(list(readHook));
export const getPass2Estimate = (scanId: string) =>
  apiRequest("GET", p("/import/estimate" + query({ scan_id: scanId }))).then(readPass2Estimate);
export const runPass2 = (scanId: string, projectId: string) =>
  apiRequest("POST", p("/import/pass2"), { scan_id: scanId, project_id: projectId }).then(readPass2Result);
