// Shared by the agent setup wizard and the agent section of project settings: the files each
// installer writes, the install confirmation and the per-agent install state.
// (Placeholder signatures; the agent setup work fills them in.)

export interface InstallReport {
  agent_id: string;
  files_written?: string[];
  files_modified?: string[];
  gitignore_updated?: boolean;
  gitignore_cleaned?: boolean;
  warnings?: string[];
}

export function agentInstallFiles(agentId: string): string[] {
  void agentId;
  return [];
}

export interface AgentInstallConfirmDialogProps {
  open: boolean;
  agentName: string;
  files: string[];
  onCancel: () => void;
  onConfirm: () => void;
}

export function AgentInstallConfirmDialog(props: AgentInstallConfirmDialogProps) {
  void props;
  return null;
}

export interface AgentInstallState {
  busy: boolean;
  report: InstallReport | null;
  error: string | null;
  install: (reinstall?: boolean) => Promise<InstallReport | undefined>;
  uninstall: () => Promise<InstallReport | undefined>;
}

export function useAgentInstallState(agentId: string, projectId: string | null): AgentInstallState {
  void agentId;
  void projectId;
  return { busy: false, report: null, error: null, install: async () => undefined, uninstall: async () => undefined };
}
