// The settings screen's calls to the local API for the enforcement review. Its cached reads are
// in queries.ts beside it, so a test can stand in for these calls alone.

import { apiRequest } from "../../client/api";
import { done, list, p, query } from "../../client/endpoints";
import { readEnforcementCoverage, readEnforcementProposal, readProposalAccepted } from "./records";

export const listEnforcementProposals = (projectId: string, status?: string | null) =>
  apiRequest("GET", p("/enforcement/proposals" + query({ project_id: projectId, status: status || undefined }))).then(
    list(readEnforcementProposal),
  );
export const acceptEnforcementProposal = (id: string) =>
  apiRequest("POST", p("/enforcement/proposals/accept"), { id }).then(readProposalAccepted);
export const rejectEnforcementProposal = (id: string) => apiRequest("POST", p("/enforcement/proposals/reject"), { id }).then(done);
export const getEnforcementCoverage = (projectId: string) =>
  apiRequest("GET", p("/enforcement/coverage" + query({ project_id: projectId }))).then(readEnforcementCoverage);
