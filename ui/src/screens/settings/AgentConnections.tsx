// The agents of the settings page: each agent with an installer, whether it is detected in the
// project and installed, install / reinstall (after the shared confirmation) and uninstall
// (after one naming what goes), and the rotation of the project's MCP token followed by the
// reinstall of the installed agents with the new token.

import { useCallback, useEffect, useRef, useState } from "react";
import { AlertCircle, CheckCircle2, KeyRound, XCircle } from "lucide-react";
import { listAgents, reinstallAgent, rotateMcpToken } from "../../client/endpoints";
import { failureText } from "../../client/logger";
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from "../../widgets/basics";
import { Button, buttonVariants } from "../../widgets/button";
import {
  AlertDialog,
  AlertDialogCancel,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
  Dialog,
  DialogContent,
  DialogFooter,
  DialogHeader,
  DialogTitle,
} from "../../widgets/overlays";
import { AgentInstallConfirmDialog, agentInstallFiles, useAgentInstallState } from "../../widgets/agentInstall";
import type { Agent } from "../../client/records";

function AgentRow({ agent, projectId, onChanged }: { agent: Agent; projectId: string; onChanged: () => void }) {
  const state = useAgentInstallState(agent.id, projectId);
  const [confirmOpen, setConfirmOpen] = useState(false);
  const [uninstallOpen, setUninstallOpen] = useState(false);
  const detected = agent.detection?.detected === true;
  const report = state.report;
  const files = report ? (report.files_written ?? report.files_modified ?? []) : [];

  const confirmInstall = async () => {
    const result = await state.install(agent.installed);
    setConfirmOpen(false);
    if (result) onChanged();
  };
  const confirmUninstall = async () => {
    setUninstallOpen(false);
    const result = await state.uninstall();
    if (result) onChanged();
  };

  return (
    <div className="flex items-start gap-3 rounded-md border p-3 text-sm" data-testid={`agent-${agent.id}`}>
      <div className="flex min-w-0 flex-1 flex-col gap-1">
        <div className="flex items-center gap-3">
          <span className="font-medium">{agent.name}</span>
          {detected ? (
            <span className="flex items-center gap-1 text-emerald-700">
              <CheckCircle2 className="h-3.5 w-3.5" /> Detected
            </span>
          ) : (
            <span className="flex items-center gap-1 text-muted-foreground">
              <XCircle className="h-3.5 w-3.5" /> Not detected
            </span>
          )}
        </div>
        {agent.detection?.note && <p className="text-xs text-muted-foreground">{agent.detection.note}</p>}
        {report && (
          <details className="text-xs">
            <summary className="cursor-pointer">Last action: {files.length} file(s)</summary>
            <ul className="mt-1 font-mono">
              {files.map((file) => (
                <li key={file}>{file}</li>
              ))}
            </ul>
            {(report.warnings ?? []).map((warning) => (
              <p key={warning} className="text-amber-700">
                {warning}
              </p>
            ))}
          </details>
        )}
        {state.error && <p className="text-xs text-destructive">{state.error}</p>}
      </div>
      {agent.installed && (
        <Button variant="outline" size="sm" disabled={state.busy} onClick={() => setUninstallOpen(true)}>
          Uninstall
        </Button>
      )}
      <Button size="sm" disabled={state.busy || !detected} onClick={() => setConfirmOpen(true)}>
        {agent.installed ? "Reinstall" : "Install"}
      </Button>
      <AgentInstallConfirmDialog
        open={confirmOpen}
        agentName={agent.name}
        files={agentInstallFiles(agent.id)}
        onCancel={() => setConfirmOpen(false)}
        onConfirm={() => void confirmInstall()}
      />
      <AlertDialog open={uninstallOpen} onOpenChange={setUninstallOpen}>
        <AlertDialogContent>
          <AlertDialogHeader>
            <AlertDialogTitle>Uninstall Quorvane from {agent.name}?</AlertDialogTitle>
            <AlertDialogDescription>
              Quorvane's MCP server entry and hook commands are removed from {agent.name}'s settings files in this project; the
              agent's other settings stay as they are. {agent.name} stops receiving this project's context until you install again.
            </AlertDialogDescription>
          </AlertDialogHeader>
          <AlertDialogFooter>
            <AlertDialogCancel>Cancel</AlertDialogCancel>
            <button type="button" className={buttonVariants({ variant: "destructive" })} onClick={() => void confirmUninstall()}>
              Uninstall
            </button>
          </AlertDialogFooter>
        </AlertDialogContent>
      </AlertDialog>
    </div>
  );
}

type RotationStep = "confirm" | "rotating" | "reinstall" | "reinstalling" | "done";

function RotateTokenDialog({
  open,
  projectId,
  installed,
  onClose,
}: {
  open: boolean;
  projectId: string;
  installed: { id: string; name: string }[];
  onClose: (reload: boolean) => void;
}) {
  const [step, setStep] = useState<RotationStep>("confirm");
  const [errors, setErrors] = useState<string[]>([]);
  useEffect(() => {
    if (open) {
      setStep("confirm");
      setErrors([]);
    }
  }, [open]);

  const rotate = async () => {
    setStep("rotating");
    try {
      await rotateMcpToken(projectId);
    } catch (failure) {
      setErrors([failureText(failure, "Rotation failed")]);
      setStep("confirm");
      return;
    }
    if (installed.length === 0) onClose(true);
    else setStep("reinstall");
  };

  // One agent after the other, never two at once.
  const reinstallAll = async () => {
    setStep("reinstalling");
    const failures: string[] = [];
    for (const agent of installed) {
      try {
        await reinstallAgent(agent.id, projectId);
      } catch (failure) {
        failures.push(`${agent.name}: ${failureText(failure, "Reinstall failed")}`);
      }
    }
    if (failures.length === 0) onClose(true);
    else {
      setErrors(failures);
      setStep("done");
    }
  };

  const cancel = () => {
    if (step === "confirm") onClose(false);
    else if (step === "reinstall") onClose(true);
    else if (step === "done") onClose(true);
  };

  return (
    <Dialog open={open} onOpenChange={(next) => !next && cancel()}>
      <DialogContent showClose={false} aria-describedby={undefined}>
        <DialogHeader>
          <DialogTitle>Rotate project MCP token</DialogTitle>
        </DialogHeader>
        {step === "confirm" && (
          <div className="flex flex-col gap-3 text-sm">
            <p>
              Rotating generates a new MCP token for this project. Existing IDE configs with the old token will start returning{" "}
              <code className="font-mono">401 invalid_project_token</code> on their next call until you reinstall.
            </p>
            <p className="text-xs text-muted-foreground">
              Rotating invalidates connected agents until they reconnect (e.g. <code className="font-mono">/mcp reconnect</code> in
              Claude Code).
            </p>
            {installed.length > 0 && (
              <p>
                After rotation, Quorvane will offer to reinstall the following agents in one click:{" "}
                {installed.map((agent) => agent.name).join(", ")}.
              </p>
            )}
            {errors.length > 0 && (
              <ul className="text-destructive">
                {errors.map((error) => (
                  <li key={error}>{error}</li>
                ))}
              </ul>
            )}
            <DialogFooter>
              <Button variant="outline" onClick={() => onClose(false)}>
                Cancel
              </Button>
              <Button onClick={() => void rotate()}>Rotate token</Button>
            </DialogFooter>
          </div>
        )}
        {step === "rotating" && <p className="text-sm text-muted-foreground">Rotating...</p>}
        {step === "reinstall" && (
          <div className="flex flex-col gap-3 text-sm">
            <p>
              <strong>Token rotated.</strong> These installs are now invalid and need to be rewritten with the new token:
            </p>
            <ul className="list-disc pl-5">
              {installed.map((agent) => (
                <li key={agent.id}>{agent.name}</li>
              ))}
            </ul>
            <DialogFooter>
              <Button variant="outline" onClick={() => onClose(true)}>
                Skip
              </Button>
              <Button onClick={() => void reinstallAll()}>Reinstall all</Button>
            </DialogFooter>
          </div>
        )}
        {step === "reinstalling" && <p className="text-sm text-muted-foreground">Reinstalling...</p>}
        {step === "done" && (
          <div className="flex flex-col gap-3 text-sm">
            <p>Token rotated, but some reinstalls failed:</p>
            <ul className="list-disc pl-5 text-destructive">
              {errors.map((error) => (
                <li key={error}>{error}</li>
              ))}
            </ul>
            <DialogFooter>
              <Button onClick={() => onClose(true)}>Close</Button>
            </DialogFooter>
          </div>
        )}
      </DialogContent>
    </Dialog>
  );
}

export function AgentConnections({ projectId }: { projectId: string }) {
  const [agents, setAgents] = useState<Agent[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [rotateOpen, setRotateOpen] = useState(false);
  const latest = useRef(0);

  const load = useCallback(async () => {
    const request = ++latest.current;
    setLoading(true);
    try {
      const list = await listAgents();
      if (request !== latest.current) return;
      setAgents(list);
      setError(null);
    } catch (failure) {
      if (request === latest.current) setError(failureText(failure, "Couldn't load agents."));
    } finally {
      if (request === latest.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load, projectId]);

  const installed = agents.filter((agent) => agent.installed).map((agent) => ({ id: agent.id, name: agent.name }));

  return (
    <Card>
      <CardHeader className="flex flex-row items-start gap-4">
        <div className="flex-1">
          <CardTitle>Connected agents</CardTitle>
          <CardDescription>
            Install Quorvane into your IDE agent. Quorvane writes the MCP configuration and hook commands into the agent's settings
            files; uninstall removes only those entries.
          </CardDescription>
        </div>
        <Button variant="outline" title="Generate a new MCP token for this project" onClick={() => setRotateOpen(true)}>
          <KeyRound className="h-4 w-4" /> Rotate token
        </Button>
      </CardHeader>
      <CardContent className="flex flex-col gap-2">
        {loading && agents.length === 0 ? (
          <p className="text-sm text-muted-foreground">Loading agents...</p>
        ) : error && agents.length === 0 ? (
          <div role="alert" className="flex items-center gap-2 rounded-md border border-destructive/50 p-3 text-sm text-destructive">
            <AlertCircle className="h-4 w-4" />
            <span className="flex-1">Couldn't load agents: {error}</span>
            <Button variant="outline" size="sm" onClick={() => void load()}>
              Retry
            </Button>
          </div>
        ) : (
          agents.map((agent) => <AgentRow key={agent.id} agent={agent} projectId={projectId} onChanged={() => void load()} />)
        )}
      </CardContent>
      <RotateTokenDialog
        open={rotateOpen}
        projectId={projectId}
        installed={installed}
        onClose={(reload) => {
          setRotateOpen(false);
          if (reload) void load();
        }}
      />
    </Card>
  );
}
