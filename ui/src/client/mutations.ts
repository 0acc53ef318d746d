// The cached writes: each one request at the moment the user acts, never retried, and on
// success the invalidations (stale and refetched when in use) or removals (dropped) its answer
// or request calls for. A write that carries an error toast names it in its meta; the others
// leave the reporting of a failure to their screen. Here are the writes several screens share;
// each screen's own writes are in the mutations.ts beside it, which adds them to these.

import type { QueryClient, QueryKey, UseMutationOptions } from "@tanstack/react-query";
import * as api from "./endpoints";
import { keys } from "./queries";
import { forgetDeletedProject } from "../stores/stores";

export function write<TVars, TResult>(
  mutationFn: (vars: TVars) => Promise<TResult>,
  refresh: (result: TResult, vars: TVars) => { invalidate?: QueryKey[]; remove?: QueryKey[] },
  errorToast?: string,
  qc?: QueryClient,
): UseMutationOptions<TResult, Error, TVars> {
  return {
    mutationFn,
    meta: errorToast ? { errorToast } : undefined,
    onSuccess: async (result, vars) => {
      if (!qc) return;
      const { invalidate = [], remove = [] } = refresh(result, vars);
      for (const key of remove) qc.removeQueries({ queryKey: key });
      await Promise.all(invalidate.map((key) => qc.invalidateQueries({ queryKey: key })));
    },
  };
}

export function mutations(qc: QueryClient) {
  return {
    updateProject: write(
      ({ id, body }: { id: string; body: api.ProjectWrite }) => api.updateProject(id, body),
      (_r, { id }) => ({ invalidate: [keys.project(id), keys.projects()] }),
      undefined,
      qc,
    ),
    // A deleted project leaves the selection at once, not at the next start.
    deleteProject: write(
      (id: string) => api.deleteProject(id).then(() => forgetDeletedProject(id)),
      (_r, id) => ({
        invalidate: [keys.projects()],
        remove: [keys.project(id), keys.contextNodes(id), keys.fileMappings(id), keys.phases(id), keys.decisions(id), keys.hooks(id)],
      }),
      undefined,
      qc,
    ),
    updateProjectSettings: write(
      ({ projectId, report_hook_enabled }: { projectId: string; report_hook_enabled: boolean }) =>
        api.updateProjectSettings(projectId, { report_hook_enabled }),
      (_r, { projectId }) => ({ invalidate: [keys.projectSettings(projectId)] }),
      "Failed to update project settings",
      qc,
    ),
    updateHook: write(
      ({ id, body }: { id: string; body: api.HookWrite }) => api.updateHook(id, body),
      (hook) => ({ invalidate: [keys.hooks(hook.project_id)] }),
      undefined,
      qc,
    ),
    connectRepository: write(
      (body: { project_id: string; path: string }) => api.connectRepository(body),
      (_r, body) => ({ invalidate: [keys.repoConnection(body.project_id)] }),
      undefined,
      qc,
    ),
  };
}
