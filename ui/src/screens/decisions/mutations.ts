// The decisions screen's cached writes, with the shared ones: each one request at the moment the
// user acts, never retried, and on success the invalidations or removals its answer calls for.

import type { QueryClient } from "@tanstack/react-query";
import * as api from "../../client/endpoints";
import { mutations as sharedMutations, write } from "../../client/mutations";
import { keys } from "../../client/queries";

export function mutations(qc: QueryClient) {
  return {
    ...sharedMutations(qc),
    createDecision: write(
      (body: api.DecisionWrite) => api.createDecision(body),
      (_r, body) => ({ invalidate: [keys.decisions(body.project_id)] }),
      undefined,
      qc,
    ),
    updateDecision: write(
      ({ id, body }: { id: string; body: api.DecisionWrite }) => api.updateDecision(id, body),
      (decision) => ({ invalidate: [keys.decisions(decision.project_id)] }),
      undefined,
      qc,
    ),
  };
}
