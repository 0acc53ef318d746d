// The hook editor: the selected project's hook records grouped by trigger event, switched on and
// off, created (guided by recipes or free-form), edited, deleted after a confirmation, and
// written into an agent's own configuration through the install dialog.

import { useCallback, useEffect, useReducer, useState } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { Plus } from "lucide-react";
import { failureText } from "../../client/logger";
import { queries } from "../../client/queries";
import { mutations } from "./mutations";
import { useProjectStore, useUiStore } from "../../stores/stores";
import { Button } from "../../widgets/button";
import { showToast } from "../../widgets/toast";
import type { GuidedChoices, GuidedHook } from "./HookGuidedBuilder";
import { HookInstallDialog } from "./HookInstallDialog";
import { agentHookLines, DeleteHookDialog, HookList } from "./HookList";
import { HookSheet } from "./HookSheet";
import { CLOSED_SHEET, sheetReducer } from "./sheetState";
import { hookCapableAgent, isCanonicalTrigger } from "./recipes";
import type { HookWrite } from "../../client/endpoints";
import type { Hook } from "../../client/records";

export function HookEditor() {
  const projectId = useProjectStore((s) => s.projectId);
  const qc = useQueryClient();
  const m = mutations(qc);
  const hooksQuery = useQuery(queries.hooks(projectId));
  const projectQuery = useQuery(queries.project(projectId));
  const agentsQuery = useQuery(queries.agents(projectId));
  const createHook = useMutation(m.createHook);
  const updateHook = useMutation(m.updateHook);
  const deleteHook = useMutation(m.deleteHook);

  const [sheet, dispatch] = useReducer(sheetReducer, CLOSED_SHEET);
  const { form, editing } = sheet;
  const [installOpen, setInstallOpen] = useState(false);
  // The stale-hook-path notice sends the user here to reinstall: open the install dialog once.
  const installRequested = useUiStore((s) => s.hookInstallRequested);
  useEffect(() => {
    if (!installRequested) return;
    useUiStore.getState().setHookInstallRequested(false);
    setInstallOpen(true);
  }, [installRequested]);
  const [deleting, setDeleting] = useState<Hook | null>(null);
  const onChoices = useCallback((choices: GuidedChoices) => dispatch({ type: "builder-choices", choices }), []);

  if (!projectId) return <p className="p-6 text-sm text-muted-foreground">No project selected.</p>;

  const hooks = hooksQuery.data ?? [];
  const agentLines = agentHookLines(agentsQuery.data ?? []);
  // Why the install button is off, said beside it; null when it is on.
  const installBlocked = !hooksQuery.data
    ? "Hooks are still loading."
    : hooks.length === 0
      ? "Add a hook first: this installs the project's hook records into the agent's configuration."
      : null;
  const projectAgent = hookCapableAgent(projectQuery.data?.agent_adapter_id);

  const confirmDelete = async () => {
    const hook = deleting;
    setDeleting(null);
    if (!hook) return;
    try {
      await deleteHook.mutateAsync({ id: hook.id, projectId });
      showToast.success("Hook deleted");
    } catch (failure) {
      showToast.error(failureText(failure));
    }
  };

  const toggleActive = async (hook: Hook) => {
    try {
      await updateHook.mutateAsync({ id: hook.id, body: { active: !hook.active } });
    } catch (failure) {
      showToast.error(failureText(failure));
    }
  };

  const submitFreeForm = async () => {
    if (!projectId || form.name.trim() === "" || !isCanonicalTrigger(form.trigger_event)) return;
    const common: HookWrite = {
      trigger_event: form.trigger_event,
      action: form.action,
      priority: form.priority,
      drift_threshold: form.drift_threshold,
      fail_mode: form.fail_mode,
    };
    if (form.tool_filter !== "") common.tool_filter = form.tool_filter;
    try {
      if (editing) {
        await updateHook.mutateAsync({ id: editing.id, body: { name: form.name, ...common } });
        dispatch({ type: "saved" });
        showToast.success("Hook updated");
      } else {
        await createHook.mutateAsync({ project_id: projectId, name: form.name, ...common });
        dispatch({ type: "saved" });
        showToast.success("Hook created");
      }
    } catch (failure) {
      showToast.error(failureText(failure));
    }
  };

  const submitGuided = async (hook: GuidedHook) => {
    const name = form.name.trim() || hook.suggestedName.trim();
    if (!name) {
      showToast.error("Give the hook a name before creating it.");
      return;
    }
    const body: HookWrite = {
      project_id: projectId,
      name,
      trigger_event: hook.trigger_event,
      action: hook.action,
      priority: 0,
      drift_threshold: hook.drift_threshold,
      fail_mode: hook.fail_mode,
    };
    if (hook.tool_filter !== "") body.tool_filter = hook.tool_filter;
    try {
      await createHook.mutateAsync(body);
      dispatch({ type: "saved" });
      showToast.success("Hook created");
    } catch (failure) {
      showToast.error(failureText(failure));
    }
  };

  return (
    <div className="flex flex-col gap-4 p-6">
      <div className="flex items-center gap-2">
        <h2 className="flex-1 text-xl font-semibold">Hook Editor</h2>
        <Button
          variant="secondary"
          disabled={installBlocked !== null}
          title={installBlocked ?? undefined}
          aria-describedby={installBlocked ? "hook-install-why" : undefined}
          onClick={() => setInstallOpen(true)}
        >
          Install hooks into agent configuration
        </Button>
        <Button onClick={() => dispatch({ type: "add" })}>
          <Plus className="h-4 w-4" /> Add Hook
        </Button>
      </div>

      {installBlocked && (
        <p id="hook-install-why" className="-mt-2 text-right text-xs text-muted-foreground">
          {installBlocked}
        </p>
      )}

      <HookList
        loading={hooksQuery.isLoading}
        hooks={hooks}
        agentLines={agentLines}
        onEdit={(hook) => dispatch({ type: "edit", hook })}
        onDelete={setDeleting}
        onToggle={(hook) => void toggleActive(hook)}
      />

      <HookSheet
        sheet={sheet}
        dispatch={dispatch}
        projectId={projectId}
        projectAgent={projectAgent}
        creating={createHook.isPending}
        saving={createHook.isPending || updateHook.isPending}
        onChoices={onChoices}
        submitGuided={submitGuided}
        submitFreeForm={submitFreeForm}
      />

      <HookInstallDialog projectId={projectId} open={installOpen} onClose={() => setInstallOpen(false)} />

      <DeleteHookDialog deleting={deleting} onCancel={() => setDeleting(null)} onConfirm={() => void confirmDelete()} />
    </div>
  );
}
