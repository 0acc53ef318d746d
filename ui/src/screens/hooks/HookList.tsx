// The project's hook records grouped by trigger event, each switched on and off, edited or
// deleted after a confirmation, under a note of the hooks an agent install wrote into the
// agent's own configuration.

import { Info, Pencil, Trash2, Zap } from "lucide-react";
import type { Hook } from "../../client/records";
import { Badge, Card, Skeleton, Switch } from "../../widgets/basics";
import { Button, buttonVariants } from "../../widgets/button";
import {
  AlertDialog,
  AlertDialogCancel,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
} from "../../widgets/overlays";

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

export function HookList({
  loading,
  hooks,
  agentLines,
  onEdit,
  onDelete,
  onToggle,
}: {
  loading: boolean;
  hooks: Hook[];
  agentLines: { agent: string; file: string; events: string }[];
  onEdit: (hook: Hook) => void;
  onDelete: (hook: Hook) => void;
  onToggle: (hook: Hook) => void;
}) {
  return (
    <>
      <AgentInstalledHooks lines={agentLines} />

      {loading ? (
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
                onEdit={() => onEdit(hook)}
                onDelete={() => onDelete(hook)}
                onToggle={() => onToggle(hook)}
              />
            ))}
          </section>
        ))
      )}
    </>
  );
}

export function DeleteHookDialog({ deleting, onCancel, onConfirm }: { deleting: Hook | null; onCancel: () => void; onConfirm: () => void }) {
  return (
    <AlertDialog open={deleting !== null} onOpenChange={(open) => !open && onCancel()}>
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
          <button type="button" className={buttonVariants({ variant: "destructive" })} onClick={onConfirm}>
            Delete hook
          </button>
        </AlertDialogFooter>
      </AlertDialogContent>
    </AlertDialog>
  );
}
