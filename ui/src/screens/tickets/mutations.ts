// The tickets screen's cached writes, with the shared ones: each one request at the moment the
// user acts, never retried, and on success the invalidations or removals its answer calls for.

import type { QueryClient, UseMutationOptions } from "@tanstack/react-query";
import * as api from "../../client/endpoints";
import { mutations as sharedMutations, write } from "../../client/mutations";
import { keys } from "../../client/queries";
import type { Task } from "../../client/records";

export function mutations(qc: QueryClient) {
  return {
    ...sharedMutations(qc),
    createTask: write(
      (body: api.TaskWrite) => api.createTask(body),
      (_r, body) => ({ invalidate: [keys.tasks(body.phase_id)] }),
      undefined,
      qc,
    ),
    updateTask: write(
      ({ id, body }: { id: string; body: api.TaskWrite }) => api.updateTask(id, body),
      (task) => ({ invalidate: [keys.tasks(task.phase_id)] }),
      undefined,
      qc,
    ),
    deleteTask: write(
      ({ id }: { id: string; phaseId: string }) => api.deleteTask(id),
      (_r, { phaseId }) => ({ invalidate: [keys.tasks(phaseId)] }),
      undefined,
      qc,
    ),
    setActiveTicket: write(
      ({ projectId, taskId }: { projectId: string; taskId: string | null }) => api.setActiveTicket(projectId, taskId),
      (_r, { projectId }) => ({ invalidate: [keys.activeTicket(projectId)] }),
      undefined,
      qc,
    ),
    // The board's drag and drop: the moved task shows its new status at once; a refusal puts the
    // remembered list back; either way the list is fetched again.
    changeTaskStatus: {
      mutationFn: ({ id, status }: { id: string; phaseId: string; status: string }) => api.updateTask(id, { status }),
      onMutate: async ({ id, phaseId, status }: { id: string; phaseId: string; status: string }) => {
        const key = keys.tasks(phaseId);
        await qc.cancelQueries({ queryKey: key });
        const previous = qc.getQueryData<Task[]>(key);
        if (previous) qc.setQueryData<Task[]>(key, previous.map((task) => (task.id === id ? { ...task, status } : task)));
        return { previous };
      },
      onError: (_failure: Error, { phaseId }: { phaseId: string }, context: { previous?: Task[] } | undefined) => {
        if (context?.previous) qc.setQueryData(keys.tasks(phaseId), context.previous);
      },
      onSettled: (_r: unknown, _f: unknown, { phaseId }: { phaseId: string }) =>
        qc.invalidateQueries({ queryKey: keys.tasks(phaseId) }),
    } satisfies UseMutationOptions<Task, Error, { id: string; phaseId: string; status: string }, { previous?: Task[] }>,
  };
}
