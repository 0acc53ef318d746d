// The history screen's cached writes, with the shared ones: each one request at the moment the
// user acts, never retried, and on success the invalidations or removals its answer calls for.

import type { QueryClient } from "@tanstack/react-query";
import { mutations as sharedMutations, write } from "../../client/mutations";
import { setChangeAction } from "./api";

export function mutations(qc: QueryClient) {
  return {
    ...sharedMutations(qc),
    setChangeAction: write(
      ({ id, userAction }: { id: string; userAction: string }) => setChangeAction(id, userAction),
      () => ({ invalidate: [["changes"], ["changeSummary"]] }),
      "Failed to update change status",
      qc,
    ),
  };
}
