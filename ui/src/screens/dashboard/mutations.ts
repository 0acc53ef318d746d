// The dashboard screen's cached writes, with the shared ones: each one request at the moment the
// user acts, never retried, and on success the invalidations or removals its answer calls for.

import type { QueryClient } from "@tanstack/react-query";
import * as api from "../../client/endpoints";
import { mutations as sharedMutations, write } from "../../client/mutations";
import { keys } from "../../client/queries";

export function mutations(qc: QueryClient) {
  return {
    ...sharedMutations(qc),
    setAdapterConfig: write(
      ({ projectId, adapterId }: { projectId: string; adapterId: string }) => api.setAdapterConfig(projectId, adapterId),
      (_r, { projectId }) => ({ invalidate: [keys.adapterConfig(projectId), keys.project(projectId)] }),
      "Failed to update adapter",
      qc,
    ),
  };
}
