// The hook editor: the selected project's hook records grouped by trigger event, switched on and
// off, created (guided by recipes or free-form), edited, deleted after a confirmation, and
// written into an agent's own configuration through the install dialog.

import { useCallback, useEffect, useReducer, useState } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { AlertTriangle, ExternalLink, Info, Pencil, Plus, Trash2, Zap } from "lucide-react";
import { failureText } from "../../client/logger";
import { queries } from "../../client/queries";
import { mutations } from "./mutations";
import { openExternal } from "../../client/api";
import { useProjectStore, useUiStore } from "../../stores/stores";
import { Badge, Card, Input, Label, Skeleton, Switch, Textarea } from "../../widgets/basics";
import { Button } from "../../widgets/button";
import { CompactSelect } from "../../widgets/compactSelect";
import {
  AlertDialog,
  AlertDialogCancel,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
  Sheet,
} from "../../widgets/overlays";
import { showToast } from "../../widgets/toast";
import { cn } from "../../widgets/cn";
import { buttonVariants } from "../../widgets/button";
import { FormCopilotPanel } from "../../widgets/copilot/FormCopilotPanel";
import { HookGuidedBuilder, type GuidedChoices, type GuidedHook } from "./HookGuidedBuilder";
import { HookInstallDialog } from "./HookInstallDialog";
import { CANONICAL_TRIGGER_EVENTS, DRIFT_CHOICES, FAIL_MODE_CHOICES, guidanceFor, hookCapableAgent, isCanonicalTrigger } from "./recipes";
import type { HookWrite } from "../../client/endpoints";
import type { Hook } from "../../client/records";

interface HookForm {
  name: string;
  trigger_event: string;
  action: string;
  priority: number;
  tool_filter: string;
  drift_threshold: string;
  fail_mode: string;
}

const EMPTY_FORM: HookForm = {
  name: "",
  trigger_event: "session_start",
  action: "",
  priority: 0,
  tool_filter: "",
  drift_threshold: "medium",
  fail_mode: "open",
};

export function formOfHook(hook: Hook): HookForm {
  return {
    name: hook.name,
    trigger_event: hook.trigger_event,
    action: hook.action,
    priority: hook.priority,
    tool_filter: hook.tool_filter ?? "",
    drift_threshold: hook.drift_threshold || "medium",
    fail_mode: hook.fail_mode || "open",
  };
}

// The hook sheet: whether it is open, its builder mode, the hook being edited (none when
// creating), the form, the copilot pane and the guided builder's current choices (which the
// copilot sees over the form). The form and the edited hook outlive a close without saving, until
// "Add Hook" or another edit replaces them; the copilot and the builder's choices do not.
export interface SheetState {
  open: boolean;
  mode: "guided" | "free-form";
  editing: Hook | null;
  form: HookForm;
  copilot: boolean;
  builderChoices: GuidedChoices | null;
}

export type SheetAction =
  | { type: "add" }
  | { type: "edit"; hook: Hook }
  | { type: "reopen" }
  | { type: "close" }
  | { type: "saved" }
  | { type: "form"; change: Partial<HookForm> }
  | { type: "mode"; mode: SheetState["mode"] }
  | { type: "toggle-copilot" }
  | { type: "builder-choices"; choices: GuidedChoices };

export const CLOSED_SHEET: SheetState = {
  open: false,
  mode: "guided",
  editing: null,
  form: EMPTY_FORM,
  copilot: false,
  builderChoices: null,
};

export function sheetReducer(state: SheetState, action: SheetAction): SheetState {
  switch (action.type) {
    case "add":
      return { ...state, open: true, mode: "guided", editing: null, form: EMPTY_FORM };
    case "edit":
      return { ...state, open: true, mode: "free-form", editing: action.hook, form: formOfHook(action.hook) };
    case "reopen":
      return { ...state, open: true };
    case "close":
      return { ...state, open: false, copilot: false, builderChoices: null };
    case "saved":
      return { ...state, open: false, copilot: false, builderChoices: null, editing: null };
    case "form":
      return { ...state, form: { ...state.form, ...action.change } };
    case "mode":
      return { ...state, mode: action.mode };
    case "toggle-copilot":
      return { ...state, copilot: !state.copilot };
    case "builder-choices":
      return { ...state, builderChoices: action.choices };
  }
}

// Hooks grouped by trigger, groups in the order each trigger first occurs in the list.
export function groupByTrigger(hooks: Hook[]): [string, Hook[]][] {
  const groups = new Map<string, Hook[]>();
  for (const hook of hooks) {
    const trigger = hook.trigger_event;
    const group = groups.get(trigger);
    if (group) group.push(hook);
    else groups.set(trigger, [hook]);
  }
  return [...groups.entries()];
}

function HookCard({ hook, onEdit, onDelete, onToggle }: { hook: Hook; onEdit: () => void; onDelete: () => void; onToggle: () => void }) {
  const name = hook.name;
  const failMode = hook.fail_mode;
  return (
    <Card className="flex items-center gap-3 p-3">
      <Switch aria-label={`Toggle ${name}`} checked={hook.active === true} onCheckedChange={onToggle} />
      <div className="min-w-0 flex-1">
        <div className="truncate font-medium">{name}</div>
        <div className="truncate font-mono text-xs text-muted-foreground">{hook.action}</div>
      </div>
      <Badge variant="outline">P{hook.priority}</Badge>
      {hook.drift_threshold && <Badge variant="secondary">{hook.drift_threshold}</Badge>}
      {failMode && <Badge variant={failMode === "closed" ? "destructive" : "outline"}>{failMode}</Badge>}
      <Button variant="ghost" size="icon" aria-label="Edit hook" onClick={onEdit}>
        <Pencil className="h-4 w-4" />
      </Button>
      <Button variant="ghost" size="icon" aria-label="Delete hook" onClick={onDelete}>
        <Trash2 className="h-4 w-4" />
      </Button>
    </Card>
  );
}

function FreeFormFields({
  form,
  setForm,
  projectAgent,
  editing,
  busy,
  onSubmit,
}: {
  form: HookForm;
  setForm: (change: Partial<HookForm>) => void;
  projectAgent: string | null;
  editing: boolean;
  busy: boolean;
  onSubmit: () => void;
}) {
  const legacy = !isCanonicalTrigger(form.trigger_event);
  const guidance = legacy ? undefined : guidanceFor(projectAgent, form.trigger_event);
  const triggerOptions = CANONICAL_TRIGGER_EVENTS.map((event) => ({ value: event, label: event }));
  return (
    <form
      className="flex flex-col gap-3"
      onSubmit={(event) => {
        event.preventDefault();
        onSubmit();
      }}
    >
      <div className="flex flex-col gap-1">
        <Label htmlFor="hook-name">Name</Label>
        <Input id="hook-name" value={form.name} onChange={(event) => setForm({ name: event.target.value })} />
      </div>
      <div className="flex flex-col gap-1">
        <Label>Trigger Event</Label>
        <CompactSelect
          aria-label="Trigger Event"
          value={legacy ? "" : form.trigger_event}
          placeholder="Select a trigger event"
          options={triggerOptions}
          onChange={(value) => setForm({ trigger_event: value })}
          className="w-full"
        />
        {projectAgent && (
          <div className="flex flex-wrap gap-2 text-xs text-muted-foreground">
            {CANONICAL_TRIGGER_EVENTS.filter((event) => guidanceFor(projectAgent, event)).map((event) => (
              <span key={event} title={guidanceFor(projectAgent, event)?.bestPractice} className="flex items-center gap-0.5">
                <Info className="h-3 w-3" aria-hidden /> {event}
              </span>
            ))}
          </div>
        )}
        {legacy && (
          <div role="alert" className="flex items-start gap-2 rounded-md border border-amber-500/50 bg-amber-500/10 p-2 text-sm text-amber-700">
            <AlertTriangle className="mt-0.5 h-4 w-4 shrink-0" />
            <span>
              This hook uses a legacy trigger event (<code className="font-mono">{form.trigger_event}</code>) that is no longer
              supported. Please select a valid event.
            </span>
          </div>
        )}
      </div>
      {guidance && (
        <div className="rounded-md border bg-muted/40 p-2 text-sm">
          <p>{guidance.bestPractice}</p>
          {guidance.caveat && (
            <p className="mt-1 flex items-center gap-1 text-amber-700">
              <AlertTriangle className="h-3.5 w-3.5" /> {guidance.caveat}
            </p>
          )}
          <a
            href={guidance.docs}
            className="mt-1 inline-flex items-center gap-1 text-primary underline"
            onClick={(event) => {
              event.preventDefault();
              void openExternal(guidance.docs);
            }}
          >
            <ExternalLink className="h-3 w-3" /> Docs
          </a>
        </div>
      )}
      <div className="flex flex-col gap-1">
        <Label htmlFor="hook-action">Action</Label>
        <Textarea id="hook-action" rows={3} value={form.action} onChange={(event) => setForm({ action: event.target.value })} />
      </div>
      <div className="flex flex-col gap-1">
        <Label htmlFor="hook-filter">Tool Filter</Label>
        <Input
          id="hook-filter"
          placeholder="e.g. file_write, shell_exec"
          value={form.tool_filter}
          onChange={(event) => setForm({ tool_filter: event.target.value })}
        />
      </div>
      <div className="grid grid-cols-3 gap-2">
        <div className="flex flex-col gap-1">
          <Label htmlFor="hook-priority">Priority</Label>
          <Input
            id="hook-priority"
            type="number"
            value={String(form.priority)}
            onChange={(event) => {
              const parsed = Number.parseInt(event.target.value, 10);
              setForm({ priority: Number.isNaN(parsed) ? 0 : parsed });
            }}
          />
        </div>
        <div className="flex flex-col gap-1">
          <Label>Drift Threshold</Label>
          <CompactSelect
            aria-label="Drift Threshold"
            value={form.drift_threshold}
            options={DRIFT_CHOICES.map((choice) => ({ value: choice.value, label: choice.label }))}
            onChange={(value) => setForm({ drift_threshold: value })}
          />
        </div>
        <div className="flex flex-col gap-1">
          <Label>Fail Mode</Label>
          <CompactSelect
            aria-label="Fail Mode"
            value={form.fail_mode}
            options={FAIL_MODE_CHOICES.map((choice) => ({ value: choice.value, label: choice.label }))}
            onChange={(value) => setForm({ fail_mode: value })}
          />
        </div>
      </div>
      <Button
        type="submit"
        className="w-full"
        disabled={legacy || busy}
        title={legacy ? "Choose one of the trigger events above first: the legacy one cannot be saved." : busy ? "Saving…" : undefined}
      >
        {editing ? "Save Changes" : "Create Hook"}
      </Button>
    </form>
  );
}

// The hooks an agent install writes into the agent's own configuration: they hand this
// project's context to the agent and check its file edits, and they are no hook records (the
// list below holds the user's own hooks).
const AGENT_HOOK_FILES: Readonly<Record<string, { file: string; events: string }>> = {
  "claude-code": { file: ".claude/settings.json", events: "SessionStart, UserPromptSubmit, PreToolUse and PostToolUse" },
  codex: { file: ".codex/hooks.json", events: "SessionStart, UserPromptSubmit, PreToolUse and PostToolUse" },
};

export function agentHookLines(agents: readonly { id: string; name: string; installed: boolean }[]): { agent: string; file: string; events: string }[] {
  return agents
    .filter((agent) => agent.installed && AGENT_HOOK_FILES[agent.id])
    .map((agent) => ({ agent: agent.name, ...AGENT_HOOK_FILES[agent.id] }));
}

function AgentInstalledHooks({ lines }: { lines: { agent: string; file: string; events: string }[] }) {
  if (lines.length === 0) return null;
  return (
    <Card className="flex flex-col gap-1 p-3 text-sm" aria-label="Installed by agent setup">
      <h3 className="flex items-center gap-2 font-medium">
        <Info className="h-4 w-4" aria-hidden /> Installed by agent setup
      </h3>
      {lines.map((line) => (
        <p key={line.agent}>
          {line.agent}: Quorvane's hooks in <code className="font-mono text-xs">{line.file}</code> ({line.events}) hand this
          project's context to the agent and check its edits. They are part of the agent's own configuration; the list below
          holds this project's hook records.
        </p>
      ))}
    </Card>
  );
}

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
  const { form, mode, editing } = sheet;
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
  const setForm = (change: Partial<HookForm>) => dispatch({ type: "form", change });
  const setMode = (value: SheetState["mode"]) => dispatch({ type: "mode", mode: value });
  const closeSheet = () => dispatch({ type: "close" });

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

  const copilotState =
    mode === "guided" && !editing && sheet.builderChoices ? { ...form, ...sheet.builderChoices } : { ...form };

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

      <AgentInstalledHooks lines={agentLines} />

      {hooksQuery.isLoading ? (
        <div className="flex flex-col gap-2">
          <Skeleton className="h-16 w-full" />
          <Skeleton className="h-16 w-full" />
        </div>
      ) : hooks.length === 0 ? (
        <p className="text-sm text-muted-foreground">
          {agentLines.length > 0 ? "No hook records of your own yet. Add Hook creates one." : "No hooks configured yet."}
        </p>
      ) : (
        groupByTrigger(hooks).map(([trigger, group]) => (
          <section key={trigger} className="flex flex-col gap-2">
            <h3 className="flex items-center gap-2 text-sm font-medium">
              <Zap className="h-4 w-4" /> {trigger} <Badge variant="secondary">{group.length}</Badge>
            </h3>
            {group.map((hook) => (
              <HookCard
                key={hook.id}
                hook={hook}
                onEdit={() => dispatch({ type: "edit", hook })}
                onDelete={() => setDeleting(hook)}
                onToggle={() => void toggleActive(hook)}
              />
            ))}
          </section>
        ))
      )}

      <Sheet
        open={sheet.open}
        onOpenChange={(open) => dispatch({ type: open ? "reopen" : "close" })}
        onClose={closeSheet}
        title={editing ? "Edit Hook" : "New Hook"}
        copilot={{
          open: sheet.copilot,
          onToggle: () => dispatch({ type: "toggle-copilot" }),
          pane: <FormCopilotPanel key={editing?.id ?? "new"} context="hook" formState={copilotState} />,
        }}
      >
        <div className="flex flex-col gap-4">
          {!editing && (
            <div role="tablist" aria-label="Hook builder mode" className="flex gap-1 rounded-md bg-muted p-1">
              {(["guided", "free-form"] as const).map((value) => (
                <button
                  key={value}
                  type="button"
                  role="tab"
                  aria-selected={mode === value}
                  onClick={() => setMode(value)}
                  className={cn("flex-1 rounded px-3 py-1 text-sm", mode === value && "bg-background shadow")}
                >
                  {value === "guided" ? "Guided" : "Free-form"}
                </button>
              ))}
            </div>
          )}
          {mode === "guided" && !editing ? (
            <>
              <div className="flex flex-col gap-1">
                <Label htmlFor="hook-guided-name">Name (optional — auto-suggested otherwise)</Label>
                <Input
                  id="hook-guided-name"
                  placeholder="e.g. Guard production edits"
                  value={form.name}
                  onChange={(event) => setForm({ name: event.target.value })}
                />
              </div>
              <HookGuidedBuilder
                projectId={projectId}
                projectAgent={projectAgent}
                creating={createHook.isPending}
                onSubmit={(hook) => void submitGuided(hook)}
                onFreeForm={() => setMode("free-form")}
                onChoices={onChoices}
              />
            </>
          ) : (
            <FreeFormFields
              form={form}
              setForm={setForm}
              projectAgent={projectAgent}
              editing={editing !== null}
              busy={createHook.isPending || updateHook.isPending}
              onSubmit={() => void submitFreeForm()}
            />
          )}
        </div>
      </Sheet>

      <HookInstallDialog projectId={projectId} open={installOpen} onClose={() => setInstallOpen(false)} />

      <AlertDialog open={deleting !== null} onOpenChange={(open) => !open && setDeleting(null)}>
        <AlertDialogContent>
          <AlertDialogHeader>
            <AlertDialogTitle>Delete hook "{deleting?.name ?? ""}"?</AlertDialogTitle>
            <AlertDialogDescription>
              The hook record is removed from this project. Agent configuration files it was installed into keep their entry
              until hooks are installed again for that agent.
            </AlertDialogDescription>
          </AlertDialogHeader>
          <AlertDialogFooter>
            <AlertDialogCancel>Cancel</AlertDialogCancel>
            <button type="button" className={buttonVariants({ variant: "destructive" })} onClick={() => void confirmDelete()}>
              Delete hook
            </button>
          </AlertDialogFooter>
        </AlertDialogContent>
      </AlertDialog>
    </div>
  );
}
