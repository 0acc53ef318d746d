// The hooks screen's cached writes, with the shared ones: each one request at the moment the
// user acts, never retried, and on success the invalidations or removals its answer calls for.

import type { QueryClient } from "@tanstack/react-query";
import * as api from "../../client/endpoints";
import { mutations as sharedMutations, write } from "../../client/mutations";
import { keys } from "../../client/queries";

export function mutations(qc: QueryClient) {
  return {
    ...sharedMutations(qc),
    createHook: write(
      (body: api.HookWrite) => api.createHook(body),
      (_r, body) => ({ invalidate: [keys.hooks(body.project_id)] }),
      undefined,
      qc,
    ),
    deleteHook: write(
      ({ id }: { id: string; projectId: string }) => api.deleteHook(id),
      (_r, { projectId }) => ({ invalidate: [keys.hooks(projectId)] }),
      undefined,
      qc,
    ),
    previewHookInstall: write((body: api.AgentRequest) => api.previewHookInstall(body), () => ({}), undefined, qc),
    installHooks: write(
      (body: api.AgentRequest) => api.installHooks(body),
      (_r, body) => ({ invalidate: [keys.hooks(body.project_id)] }),
      undefined,
      qc,
    ),
    uninstallHooks: write(
      (body: api.AgentRequest) => api.uninstallHooks(body),
      (_r, body) => ({ invalidate: [keys.hooks(body.project_id)] }),
      undefined,
      qc,
    ),
  };
}
