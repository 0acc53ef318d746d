// The settings screen's cached writes, with the shared ones: each one request at the moment the
// user acts, never retried, and on success the invalidations or removals its answer calls for.

import type { QueryClient } from "@tanstack/react-query";
import * as api from "../../client/endpoints";
import { acceptEnforcementProposal, rejectEnforcementProposal } from "./api";
import { mutations as sharedMutations, write } from "../../client/mutations";
import { keys } from "./queries";

export function mutations(qc: QueryClient) {
  return {
    ...sharedMutations(qc),
    deriveEnforcement: write(
      ({ projectId, source }: { projectId: string; source: "manual" | "novicoder" }) => api.deriveEnforcement(projectId, source),
      (_r, { projectId }) => ({ invalidate: [keys.enforcementProposals(projectId).slice(0, 2), keys.enforcementCoverage(projectId)] }),
      undefined,
      qc,
    ),
    acceptEnforcementProposal: write(
      ({ id }: { id: string; projectId?: string | null }) => acceptEnforcementProposal(id),
      (_r, { projectId }) =>
        projectId
          ? { invalidate: [keys.enforcementProposals(projectId).slice(0, 2), keys.enforcementCoverage(projectId)] }
          : {},
      undefined,
      qc,
    ),
    rejectEnforcementProposal: write(
      ({ id }: { id: string; projectId?: string | null }) => rejectEnforcementProposal(id),
      (_r, { projectId }) => (projectId ? { invalidate: [keys.enforcementProposals(projectId).slice(0, 2)] } : {}),
      undefined,
      qc,
    ),
    updateLink: write(
      ({ id, couplingLevel }: { id: string; couplingLevel: string }) => api.updateLink(id, couplingLevel),
      () => ({ invalidate: [["projectLinks"]] }),
      undefined,
      qc,
    ),
    deleteLink: write((id: string) => api.deleteLink(id), () => ({ invalidate: [["projectLinks"]] }), undefined, qc),
  };
}
