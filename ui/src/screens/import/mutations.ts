// The import screen's cached writes, with the shared ones: each one request at the moment the
// user acts, never retried, and on success the invalidations or removals its answer calls for.

import type { QueryClient } from "@tanstack/react-query";
import * as api from "./api";
import * as endpoints from "../../client/endpoints";
import { mutations as sharedMutations, write } from "../../client/mutations";
import { keys } from "./queries";

export function mutations(qc: QueryClient) {
  return {
    ...sharedMutations(qc),
    setIngestionItemStatus: write(
      ({ id, status, editedContent }: { id: string; status: string; editedContent?: string }) =>
        api.setIngestionItemStatus(id, status, editedContent),
      () => ({}),
      undefined,
      qc,
    ),
    setIngestionItemScope: write(
      ({ id, scopeLevel, scopeName }: { id: string; scopeLevel: string; scopeName: string }) =>
        api.setIngestionItemScope(id, scopeLevel, scopeName),
      () => ({ invalidate: [keys.everyIngestionItems()] }),
      undefined,
      qc,
    ),
    selectGaps: write(
      ({ scanId, gapIds }: { scanId: string; gapIds: string[] }) => api.selectGaps(scanId, gapIds),
      () => ({ invalidate: [keys.everyIngestionGaps()] }),
      undefined,
      qc,
    ),
    applyImport: write(
      ({ scanId, projectId }: { scanId: string; projectId: string }) => api.applyImport(scanId, projectId),
      (_r, { projectId }) => ({
        // The apply starts a topology pass: a graph read before it is out of date.
        invalidate: [keys.contextNodes(projectId), keys.fileMappings(projectId), keys.project(projectId), keys.topology(projectId)],
      }),
      "Failed to apply imported items",
      qc,
    ),
    // A scan (or rescan) replaces the findings and gaps of every scan under review.
    startScan: write(
      (projectId: string) => endpoints.startScan(projectId),
      () => ({ invalidate: [keys.everyIngestionItems(), keys.everyIngestionGaps()] }),
      undefined,
      qc,
    ),
    runPass2: write(
      ({ scanId, projectId }: { scanId: string; projectId: string }) => api.runPass2(scanId, projectId),
      () => ({ invalidate: [keys.everyIngestionItems()] }),
      "Deep analysis failed",
      qc,
    ),
  };
}
