// Shared by the agent setup wizard and the agent section of project settings: the files each
// installer writes, the install confirmation and the per-agent install state.

import { useCallback, useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import * as api from "../client/endpoints";
import { failureText } from "../client/logger";
import { Button } from "./button";
import { Dialog, DialogContent, DialogFooter, DialogHeader, DialogTitle } from "./overlays";
import type { InstallReport } from "../client/records";

export type { InstallReport };

// Every file an install may write or modify, relative to the project root, so the confirmation
// hides nothing: the MCP configuration, the hook configuration, the context files the hooks hand
// to the agent, and the managed lines of .gitignore. Cursor's install also retires the rules
// file of earlier versions when one is there; Claude Code's, when asked to approve the MCP
// server, writes the user's personal settings too.
const INSTALL_FILES: Readonly<Record<string, readonly string[]>> = {
  "claude-code": [
    ".mcp.json",
    ".claude/settings.json",
    ".quorvane/hooks/claude-session-start.json",
    ".quorvane/hooks/claude-user-prompt-submit.json",
    ".gitignore",
  ],
  codex: [
    ".codex/config.toml",
    ".codex/hooks.json",
    ".quorvane/hooks/codex-session-start.json",
    ".quorvane/hooks/codex-user-prompt-submit.json",
    ".gitignore",
  ],
  cursor: [".cursor/mcp.json", ".cursor/rules/quorvane.mdc", ".cursor/rules/quorvane.md", ".cursor/hooks.json", ".gitignore"],
};

const APPROVAL_FILE = ".claude/settings.local.json";

export function agentInstallFiles(agentId: string, approveMcp = false): string[] {
  const files = [...(INSTALL_FILES[agentId] ?? [])];
  if (agentId === "claude-code" && approveMcp) files.splice(files.length - 1, 0, APPROVAL_FILE);
  return files;
}

export interface AgentInstallConfirmDialogProps {
  open: boolean;
  agentName: string;
  files: string[];
  onCancel: () => void;
  onConfirm: () => void;
}

export function AgentInstallConfirmDialog({ open, agentName, files, onCancel, onConfirm }: AgentInstallConfirmDialogProps) {
  return (
    <Dialog open={open} onOpenChange={(next) => !next && onCancel()}>
      <DialogContent showClose={false} aria-describedby={undefined}>
        <DialogHeader>
          <DialogTitle>Install Quorvane for {agentName}</DialogTitle>
        </DialogHeader>
        <p className="text-sm">Quorvane will write or modify these files in your project:</p>
        <ul className="list-disc pl-6 font-mono text-xs" aria-label="Files to write">
          {files.map((file) => (
            <li key={file}>{file}</li>
          ))}
        </ul>
        <p className="text-xs text-muted-foreground">
          Quorvane entries are wrapped in a <code className="font-mono">_quorvane_managed</code> marker so uninstall removes only what
          was added. Existing entries you authored are preserved.
        </p>
        <DialogFooter>
          <Button variant="outline" onClick={onCancel}>
            Cancel
          </Button>
          <Button onClick={onConfirm}>Confirm</Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

export interface AgentInstallState {
  busy: boolean;
  report: InstallReport | null;
  error: string | null;
  install: (reinstall?: boolean, approveMcp?: boolean) => Promise<InstallReport | undefined>;
  uninstall: () => Promise<InstallReport | undefined>;
}

export function useAgentInstallState(agentId: string, projectId: string | null): AgentInstallState {
  const qc = useQueryClient();
  const [busy, setBusy] = useState(false);
  const [report, setReport] = useState<InstallReport | null>(null);
  const [error, setError] = useState<string | null>(null);

  const run = useCallback(
    async (call: () => Promise<InstallReport>, fallback: string): Promise<InstallReport | undefined> => {
      setBusy(true);
      setError(null);
      try {
        const answer = await call();
        setReport(answer);
        // What the project's folder holds changed, and an install records the agent as the
        // project's adapter: whatever shows either reads it again.
        void qc.invalidateQueries({ queryKey: ["agents"] });
        if (projectId) {
          void qc.invalidateQueries({ queryKey: ["project", projectId] });
          void qc.invalidateQueries({ queryKey: ["adapterConfig", projectId] });
        }
        return answer;
      } catch (failure) {
        setError(failureText(failure, fallback));
        return undefined;
      } finally {
        setBusy(false);
      }
    },
    [qc, projectId],
  );

  const install = useCallback(
    (reinstall = false, approveMcp = false) =>
      run(
        () =>
          reinstall
            ? api.reinstallAgent(agentId, projectId ?? "", approveMcp)
            : api.installAgent(agentId, projectId ?? "", approveMcp),
        "Install failed",
      ),
    [agentId, projectId, run],
  );
  const uninstall = useCallback(() => run(() => api.uninstallAgent(agentId, projectId ?? ""), "Uninstall failed"), [agentId, projectId, run]);

  return { busy, report, error, install, uninstall };
}
