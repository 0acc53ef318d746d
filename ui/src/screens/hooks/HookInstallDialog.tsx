// Writing the project's hooks into one agent's own configuration: a tab per hook-capable agent,
// each with a dry-run preview of the file, the context-injection switch and one switch per user
// hook. Only the selected tab exists; opening a tab asks for a fresh preview.

import { useCallback, useEffect, useRef, useState } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { ChevronDown, ChevronRight, Loader2 } from "lucide-react";
import { failureText } from "../../client/logger";
import { queries } from "../../client/queries";
import { previewHookInstall } from "./api";
import { mutations } from "./mutations";
import { Badge, Label, Skeleton, Switch } from "../../widgets/basics";
import { Button } from "../../widgets/button";
import { Dialog, DialogContent, DialogFooter, DialogHeader, DialogTitle } from "../../widgets/overlays";
import { Tabs, TabsContent, TabsList, TabsTrigger } from "../../widgets/selection";
import { showToast } from "../../widgets/toast";
import { HOOK_AGENTS } from "./recipes";
import type { Hook } from "../../client/records";
import type { HookInstallResult } from "./records";


function AgentTab({ projectId, agentId }: { projectId: string; agentId: string }) {
  const qc = useQueryClient();
  const m = mutations(qc);
  const hooksQuery = useQuery(queries.hooks(projectId));
  const hooks = hooksQuery.data ?? [];
  const [preview, setPreview] = useState<HookInstallResult | null>(null);
  const [previewError, setPreviewError] = useState<string | null>(null);
  const [pending, setPending] = useState(false);
  const [working, setWorking] = useState(false);
  const [rowsWorking, setRowsWorking] = useState<Set<string>>(new Set());
  const [showRaw, setShowRaw] = useState(false);
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);

  const install = useMutation(m.installHooks);
  const uninstall = useMutation(m.uninstallHooks);
  const updateHook = useMutation(m.updateHook);

  const loadPreview = useCallback(async () => {
    setPending(true);
    try {
      const answer = await previewHookInstall({ project_id: projectId, agent_id: agentId });
      if (!alive.current) return;
      setPreview(answer);
      setPreviewError(null);
    } catch (failure) {
      if (alive.current) setPreviewError(failureText(failure));
    } finally {
      if (alive.current) setPending(false);
    }
  }, [projectId, agentId]);

  useEffect(() => {
    void loadPreview();
  }, [loadPreview]);

  const injected = hooks.some((hook) => hook.system_origin === true && hook.install_targets.includes(agentId));

  const toggleInjection = async (on: boolean) => {
    setWorking(true);
    try {
      if (on) {
        await install.mutateAsync({ project_id: projectId, agent_id: agentId });
        showToast.success(`Quorvane hook installed for ${agentId}`);
      } else {
        await uninstall.mutateAsync({ project_id: projectId, agent_id: agentId });
        showToast.success(`Quorvane hook removed from ${agentId}`);
      }
      void loadPreview();
    } catch (failure) {
      showToast.error("Hook update failed", { description: failureText(failure) });
    } finally {
      if (alive.current) setWorking(false);
    }
  };

  const toggleUserHook = async (hook: Hook, on: boolean) => {
    if (rowsWorking.has(hook.id)) return;
    setRowsWorking((set) => new Set(set).add(hook.id));
    const current = hook.install_targets;
    const next = on ? [...new Set([...current, agentId])] : current.filter((target) => target !== agentId);
    const name = hook.name;
    try {
      await updateHook.mutateAsync({ id: hook.id, body: { install_targets: next } });
      // Also when switching off: the agent's file is rewritten without the hook.
      await install.mutateAsync({ project_id: projectId, agent_id: agentId });
      showToast.success(on ? `Installed "${name}" for ${agentId}` : `Removed "${name}" from ${agentId}`);
    } catch (failure) {
      showToast.error("Hook toggle failed", { description: failureText(failure) });
    } finally {
      if (alive.current)
        setRowsWorking((set) => {
          const copy = new Set(set);
          copy.delete(hook.id);
          return copy;
        });
    }
  };

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(preview?.merged_content ?? "");
      showToast.success("Copied");
    } catch {
      showToast.error("Copy failed");
    }
  };

  if (pending && !preview) {
    return (
      <div className="flex flex-col gap-2 py-2">
        <Skeleton className="h-6 w-full" />
        <Skeleton className="h-6 w-full" />
        <Skeleton className="h-6 w-2/3" />
      </div>
    );
  }
  if (previewError && !preview) {
    return (
      <div role="alert" className="rounded-md border border-destructive/50 p-3 text-sm text-destructive">
        <p className="font-medium">Preview failed</p>
        <p>{previewError}</p>
      </div>
    );
  }
  if (!preview) return null;
  const userHooks = hooks.filter((hook) => hook.system_origin !== true);
  const warnings = preview.warnings ?? [];

  return (
    <div className="flex flex-col gap-4 py-2 text-sm">
      <div>
        <span className="text-muted-foreground">Will write to</span>{" "}
        <code className="font-mono text-xs">{preview.file_path}</code>
      </div>
      {preview.best_effort && (
        <Badge variant="secondary">Best-effort — Antigravity does not support hooks; agent compliance only</Badge>
      )}
      {!preview.commit_viable && warnings.length > 0 && (
        <div role="alert" className="rounded-md border border-amber-500/50 bg-amber-500/10 p-3 text-amber-700">
          {warnings.map((warning) => (
            <p key={warning}>{warning}</p>
          ))}
        </div>
      )}
      {preview.notes.length > 0 && (
        <div role="note" className="rounded-md border border-amber-500/50 bg-amber-500/10 p-3 text-amber-700">
          {preview.notes.map((note) => (
            <p key={note}>{note}</p>
          ))}
        </div>
      )}
      <div className="flex items-start gap-3">
        <Switch
          id={`inject-${agentId}`}
          checked={injected}
          disabled={working || (!injected && !preview.commit_viable)}
          title={working ? "Working…" : !injected && !preview.commit_viable ? `This agent's configuration cannot be written now${warnings.length > 0 ? ": see the warnings above" : ""}.` : undefined}
          onCheckedChange={(on) => void toggleInjection(on)}
        />
        <div>
          <Label htmlFor={`inject-${agentId}`}>Install Quorvane context-injection hook</Label>
          <p className="text-xs text-muted-foreground">
            Injects project context at session start and tool boundaries so the agent stays within Quorvane guardrails.
          </p>
          {working && <p className="text-xs text-muted-foreground">Working...</p>}
        </div>
      </div>
      <div>
        <button type="button" className="flex items-center gap-1 text-sm font-medium" onClick={() => setShowRaw((v) => !v)}>
          {showRaw ? <ChevronDown className="h-4 w-4" /> : <ChevronRight className="h-4 w-4" />} Show raw config
        </button>
        {showRaw && (
          <div className="mt-2 flex flex-col gap-2">
            <pre className="max-h-60 overflow-auto rounded bg-muted p-2 font-mono text-xs">{preview.merged_content}</pre>
            <Button variant="outline" size="sm" aria-label="Copy config" className="self-start" onClick={() => void copy()}>
              Copy
            </Button>
          </div>
        )}
      </div>
      {userHooks.length === 0 ? (
        <p className="text-muted-foreground">No user hooks yet — add one in Hook Editor.</p>
      ) : (
        <div className="flex flex-col gap-2">
          <h4 className="font-medium">User hooks</h4>
          <p className="text-xs text-muted-foreground">
            Toggle a hook on to install it for {agentId}; toggling off rewrites the agent config without it.
          </p>
          {userHooks.map((hook) => {
            const busy = rowsWorking.has(hook.id);
            const name = hook.name;
            return (
              <div key={hook.id} className="flex items-center gap-3 rounded border p-2">
                <div className="min-w-0 flex-1">
                  <div className="truncate">{name}</div>
                  <div className="font-mono text-xs text-muted-foreground">{hook.trigger_event}</div>
                </div>
                {busy && <Loader2 aria-label="Working" className="h-4 w-4 animate-spin" />}
                <Switch
                  aria-label={`Install ${name} for ${agentId}`}
                  checked={hook.install_targets.includes(agentId)}
                  disabled={busy}
                  title={busy ? "Working…" : undefined}
                  onCheckedChange={(on) => void toggleUserHook(hook, on)}
                />
              </div>
            );
          })}
        </div>
      )}
    </div>
  );
}

export function HookInstallDialog({ projectId, open, onClose }: { projectId: string; open: boolean; onClose: () => void }) {
  const [tab, setTab] = useState<string>("claude-code");
  useEffect(() => {
    if (open) setTab("claude-code");
  }, [open]);
  return (
    <Dialog open={open} onOpenChange={(next) => !next && onClose()}>
      <DialogContent className="max-h-[85vh] max-w-2xl overflow-y-auto" aria-describedby={undefined}>
        <DialogHeader>
          <DialogTitle>Install Quorvane hooks</DialogTitle>
        </DialogHeader>
        <Tabs value={tab} onValueChange={setTab}>
          <TabsList>
            {HOOK_AGENTS.map((agent) => (
              <TabsTrigger key={agent.id} value={agent.id}>
                {agent.label}
              </TabsTrigger>
            ))}
          </TabsList>
          {HOOK_AGENTS.map((agent) => (
            <TabsContent key={agent.id} value={agent.id}>
              {tab === agent.id && <AgentTab projectId={projectId} agentId={agent.id} />}
            </TabsContent>
          ))}
        </Tabs>
        <DialogFooter>
          <Button variant="outline" onClick={onClose}>
            Close
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
