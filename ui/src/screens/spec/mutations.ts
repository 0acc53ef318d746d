// The spec screen's cached writes, with the shared ones: each one request at the moment the
// user acts, never retried, and on success the invalidations or removals its answer calls for.

import type { QueryClient } from "@tanstack/react-query";
import * as api from "../../client/endpoints";
import { mutations as sharedMutations, write } from "../../client/mutations";
import { keys } from "../../client/queries";

export function mutations(qc: QueryClient) {
  return {
    ...sharedMutations(qc),
    updateArchitecture: write(
      ({ projectId, content }: { projectId: string; content: string }) => api.updateArchitecture(projectId, content),
      (_r, { projectId }) => ({ invalidate: [keys.architecture(projectId)] }),
      undefined,
      qc,
    ),
  };
}
