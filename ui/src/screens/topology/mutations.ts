// The topology screen's cached writes, with the shared ones: each one request at the moment the
// user acts, never retried, and on success the invalidations or removals its answer calls for.

import type { QueryClient } from "@tanstack/react-query";
import { mutations as sharedMutations, write } from "../../client/mutations";
import { keys, rebuildTopology } from "./api";

export function mutations(qc: QueryClient) {
  return {
    ...sharedMutations(qc),
    rebuildTopology: write(
      (projectId: string) => rebuildTopology(projectId),
      (_r, projectId) => ({ invalidate: [keys.topology(projectId)] }),
      undefined,
      qc,
    ),
  };
}
