// Whether the project's coding agent is connected, and the needs-setup flag a new project carries
// until its agent is chosen: the flag opens the agent setup wizard by itself once per session.

import { useEffect, useState } from "react";
import type { Agent } from "../../client/records";
import { agentWizardAutoOpenedKey, needsAgentSetupKey, readLocal, readSession, removeLocal, writeSession } from "../../stores/storageKeys";
import { agentInstallFiles } from "../../widgets/agentInstall";
import { AGENT_NAMES } from "../../widgets/activityText";

const INSTALLER_AGENTS = ["claude-code", "codex", "cursor"];
const UNOFFERED_AGENTS = ["gemini", "antigravity"];

export type AgentConnection =
  | { state: "unknown" }
  | { state: "connected"; agentName: string }
  | { state: "missing"; agentName: string | null; files: string[] };

// Whether the project's agent is connected, from what is installed in the project's folder (the
// agents' list, null while unknown). An agent with an installer counts only once its files are
// there; a hand-copied configuration (Generic MCP) cannot be seen from here, so it is "unknown"
// unless the project still waits for its first setup.
export function agentConnection(adapterId: string | null, flagged: boolean, agents: readonly Agent[] | null | undefined): AgentConnection {
  if (!agents) return { state: "unknown" };
  const installed = agents.find((agent) => agent.installed && agent.id === adapterId) ?? agents.find((agent) => agent.installed);
  if (installed) return { state: "connected", agentName: installed.name || AGENT_NAMES[installed.id] || installed.id };
  if (adapterId && INSTALLER_AGENTS.includes(adapterId)) {
    // The files the agent reads its connection from; the hook envelopes and .gitignore lines follow them.
    const files = agentInstallFiles(adapterId).filter((file) => !file.startsWith(".quorvane/") && file !== ".gitignore");
    return { state: "missing", agentName: AGENT_NAMES[adapterId] ?? adapterId, files };
  }
  if (flagged) return { state: "missing", agentName: null, files: [] };
  return { state: "unknown" };
}

export function missingText(connection: AgentConnection): string | null {
  if (connection.state !== "missing" || !connection.agentName) return null;
  return `${connection.agentName} is chosen, but Quorvane is not installed for it in this project: ${connection.files.join(", ")} ${
    connection.files.length === 1 ? "is" : "are"
  } missing. Open Connect Agent and press Install ${connection.agentName}.`;
}

export function useNeedsSetup(projectId: string | null, adapterId: string | null, setAdapter: (id: string) => void) {
  const [flagged, setFlagged] = useState(false);
  const [wizardOpen, setWizardOpen] = useState(false);

  // Another project: the sheet opened for the one before closes with it.
  useEffect(() => {
    setFlagged(projectId !== null && readLocal(needsAgentSetupKey(projectId)) === "1");
    setWizardOpen(false);
  }, [projectId]);

  useEffect(() => {
    if (!projectId || !adapterId) return;
    if (UNOFFERED_AGENTS.includes(adapterId)) setAdapter("generic-mcp");
    if (INSTALLER_AGENTS.includes(adapterId)) {
      removeLocal(needsAgentSetupKey(projectId));
      setFlagged(false);
    }
    // setAdapter is a fresh function each render; the inputs are the project and its adapter.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [projectId, adapterId]);

  useEffect(() => {
    // The flag is read again here: in the render that switched projects, `flagged` still holds
    // the project before's.
    if (!projectId || !flagged || readLocal(needsAgentSetupKey(projectId)) !== "1") return;
    if (readSession(agentWizardAutoOpenedKey(projectId)) !== null) return;
    writeSession(agentWizardAutoOpenedKey(projectId), "1");
    setWizardOpen(true);
  }, [projectId, flagged]);

  const complete = (agentId: string) => {
    if (!projectId) return;
    setAdapter(agentId);
    removeLocal(needsAgentSetupKey(projectId));
    setFlagged(false);
  };
  return { flagged, wizardOpen, setWizardOpen, complete };
}
