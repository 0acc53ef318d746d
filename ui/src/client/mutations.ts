// The cached writes: each one request at the moment the user acts, never retried, and on
// success the invalidations (stale and refetched when in use) or removals (dropped) its answer
// or request calls for. Seven writes carry an error toast in their meta; the others leave the
// reporting of a failure to their screen. The task status change updates the cached list at
// once and puts it back when the server refuses.

import type { QueryClient, QueryKey, UseMutationOptions } from "@tanstack/react-query";
import * as api from "./endpoints";
import { keys } from "./queries";
import { forgetDeletedProject } from "../stores/stores";

import type { Task } from "./records";

function write<TVars, TResult>(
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
    createProject: write((body: api.ProjectWrite) => api.createProject(body), () => ({ invalidate: [keys.projects()] }), undefined, qc),
    updateArchitecture: write(
      ({ projectId, content }: { projectId: string; content: string }) => api.updateArchitecture(projectId, content),
      (_r, { projectId }) => ({ invalidate: [keys.architecture(projectId)] }),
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
    createPhase: write(
      (body: api.PhaseWrite) => api.createPhase(body),
      (_r, body) => ({ invalidate: [keys.phases(body.project_id)] }),
      undefined,
      qc,
    ),
    updatePhase: write(
      ({ id, body }: { id: string; body: api.PhaseWrite }) => api.updatePhase(id, body),
      (phase) => ({ invalidate: [keys.phases(phase.project_id)] }),
      undefined,
      qc,
    ),
    deletePhase: write(
      ({ id }: { id: string; projectId: string }) => api.deletePhase(id),
      (_r, { projectId }) => ({ invalidate: [keys.phases(projectId)] }),
      undefined,
      qc,
    ),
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
    createHook: write(
      (body: api.HookWrite) => api.createHook(body),
      (_r, body) => ({ invalidate: [keys.hooks(body.project_id)] }),
      undefined,
      qc,
    ),
    updateHook: write(
      ({ id, body }: { id: string; body: api.HookWrite }) => api.updateHook(id, body),
      (hook) => ({ invalidate: [keys.hooks(hook.project_id)] }),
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
    setAdapterConfig: write(
      ({ projectId, adapterId }: { projectId: string; adapterId: string }) => api.setAdapterConfig(projectId, adapterId),
      (_r, { projectId }) => ({ invalidate: [keys.adapterConfig(projectId), keys.project(projectId)] }),
      "Failed to update adapter",
      qc,
    ),
    createContextNode: write(
      (body: api.ContextNodeWrite) => api.createContextNode(body),
      (_r, body) => ({ invalidate: [keys.contextNodes(body.project_id)] }),
      undefined,
      qc,
    ),
    updateContextNode: write(
      ({ id, body }: { id: string; body: api.ContextNodeWrite }) => api.updateContextNode(id, body),
      (node) => ({ invalidate: [keys.contextNodes(node.project_id)] }),
      undefined,
      qc,
    ),
    deleteContextNode: write(
      ({ id }: { id: string; projectId: string }) => api.deleteContextNode(id),
      (_r, { projectId }) => ({ invalidate: [keys.contextNodes(projectId)] }),
      undefined,
      qc,
    ),
    createContextEdge: write(
      (body: { source_node_id: string; target_node_id: string; relationship: string }) => api.createContextEdge(body),
      (_r, body) => ({ invalidate: [keys.contextEdges(body.source_node_id), keys.contextEdges(body.target_node_id)] }),
      undefined,
      qc,
    ),
    deleteContextEdge: write(
      ({ id }: { id: string; sourceNodeId: string; targetNodeId: string }) => api.deleteContextEdge(id),
      (_r, { sourceNodeId, targetNodeId }) => ({ invalidate: [keys.contextEdges(sourceNodeId), keys.contextEdges(targetNodeId)] }),
      "Failed to delete edge",
      qc,
    ),
    rederiveEdges: write(
      (projectId: string) => api.rederiveEdges(projectId),
      (_r, projectId) => ({ invalidate: [keys.pendingEdgeChanges(projectId), ["contextEdges"]] }),
      undefined,
      qc,
    ),
    acceptEdgeChange: write(
      ({ id }: { id: string; projectId?: string | null }) => api.acceptEdgeChange(id),
      (_r, { projectId }) => ({
        invalidate: [...(projectId ? [keys.pendingEdgeChanges(projectId)] : []), ["contextEdges"]],
      }),
      undefined,
      qc,
    ),
    rejectEdgeChange: write(
      ({ id }: { id: string; projectId?: string | null }) => api.rejectEdgeChange(id),
      (_r, { projectId }) => ({
        invalidate: [...(projectId ? [keys.pendingEdgeChanges(projectId)] : []), ["contextEdges"]],
      }),
      undefined,
      qc,
    ),
    createFileMapping: write(
      (body: { project_id: string; glob_pattern: string; context_node_id: string }) => api.createFileMapping(body),
      (_r, body) => ({ invalidate: [keys.fileMappings(body.project_id)] }),
      undefined,
      qc,
    ),
    deleteFileMapping: write(
      ({ id }: { id: string; projectId: string }) => api.deleteFileMapping(id),
      (_r, { projectId }) => ({ invalidate: [keys.fileMappings(projectId)] }),
      "Failed to delete mapping",
      qc,
    ),
    setChangeAction: write(
      ({ id, userAction }: { id: string; userAction: string }) => api.setChangeAction(id, userAction),
      () => ({ invalidate: [["changes"], ["changeSummary"]] }),
      "Failed to update change status",
      qc,
    ),
    connectRepository: write(
      (body: { project_id: string; path: string }) => api.connectRepository(body),
      (_r, body) => ({ invalidate: [keys.repoConnection(body.project_id)] }),
      undefined,
      qc,
    ),
    startScan: write(
      (projectId: string) => api.startScan(projectId),
      () => ({ invalidate: [["ingestionItems"], ["ingestionGaps"]] }),
      undefined,
      qc,
    ),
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
      () => ({ invalidate: [["ingestionItems"]] }),
      undefined,
      qc,
    ),
    selectGaps: write(
      ({ scanId, gapIds }: { scanId: string; gapIds: string[] }) => api.selectGaps(scanId, gapIds),
      () => ({ invalidate: [["ingestionGaps"]] }),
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
    runPass2: write(
      ({ scanId, projectId }: { scanId: string; projectId: string }) => api.runPass2(scanId, projectId),
      () => ({ invalidate: [["ingestionItems"]] }),
      "Deep analysis failed",
      qc,
    ),
    deriveEnforcement: write(
      ({ projectId, source }: { projectId: string; source: "manual" | "novicoder" }) => api.deriveEnforcement(projectId, source),
      (_r, { projectId }) => ({ invalidate: [keys.enforcementProposals(projectId).slice(0, 2), keys.enforcementCoverage(projectId)] }),
      undefined,
      qc,
    ),
    acceptEnforcementProposal: write(
      ({ id }: { id: string; projectId?: string | null }) => api.acceptEnforcementProposal(id),
      (_r, { projectId }) =>
        projectId
          ? { invalidate: [keys.enforcementProposals(projectId).slice(0, 2), keys.enforcementCoverage(projectId)] }
          : {},
      undefined,
      qc,
    ),
    rejectEnforcementProposal: write(
      ({ id }: { id: string; projectId?: string | null }) => api.rejectEnforcementProposal(id),
      (_r, { projectId }) => (projectId ? { invalidate: [keys.enforcementProposals(projectId).slice(0, 2)] } : {}),
      undefined,
      qc,
    ),
    rebuildTopology: write(
      (projectId: string) => api.rebuildTopology(projectId),
      (_r, projectId) => ({ invalidate: [keys.topology(projectId)] }),
      undefined,
      qc,
    ),
    updateLink: write(
      ({ id, couplingLevel }: { id: string; couplingLevel: string }) => api.updateLink(id, couplingLevel),
      () => ({ invalidate: [["projectLinks"]] }),
      undefined,
      qc,
    ),
    deleteLink: write((id: string) => api.deleteLink(id), () => ({ invalidate: [["projectLinks"]] }), undefined, qc),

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
