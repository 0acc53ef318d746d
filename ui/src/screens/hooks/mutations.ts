// The hooks screen's cached writes, with the shared ones: each one request at the moment the
// user acts, never retried, and on success the invalidations or removals its answer calls for.

import type { QueryClient } from "@tanstack/react-query";
import * as api from "../../client/endpoints";
import { installHooks, previewHookInstall, uninstallHooks, type AgentRequest } from "./api";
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
    previewHookInstall: write((body: AgentRequest) => previewHookInstall(body), () => ({}), undefined, qc),
    installHooks: write(
      (body: AgentRequest) => installHooks(body),
      (_r, body) => ({ invalidate: [keys.hooks(body.project_id)] }),
      undefined,
      qc,
    ),
    uninstallHooks: write(
      (body: AgentRequest) => uninstallHooks(body),
      (_r, body) => ({ invalidate: [keys.hooks(body.project_id)] }),
      undefined,
      qc,
    ),
  };
}
