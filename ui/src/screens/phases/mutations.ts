// The phases screen's cached writes, with the shared ones: each one request at the moment the
// user acts, never retried, and on success the invalidations or removals its answer calls for.

import type { QueryClient } from "@tanstack/react-query";
import * as api from "../../client/endpoints";
import { mutations as sharedMutations, write } from "../../client/mutations";
import { keys } from "../../client/queries";

export function mutations(qc: QueryClient) {
  return {
    ...sharedMutations(qc),
    createPhase: write(
      (body: api.PhaseWrite) => api.createPhase(body),
      (_r, body) => ({ invalidate: [keys.phases(body.project_id)] }),
      undefined,
      qc,
    ),
    updatePhase: write(
      ({ id, body }: { id: string; body: api.PhaseWrite }) => api.updatePhase(id, body),
      (phase) => ({ invalidate: [keys.phases(phase.project_id)] }),
      undefined,
      qc,
    ),
    deletePhase: write(
      ({ id }: { id: string; projectId: string }) => api.deletePhase(id),
      (_r, { projectId }) => ({ invalidate: [keys.phases(projectId)] }),
      undefined,
      qc,
    ),
  };
}
