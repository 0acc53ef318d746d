// Every call the interface makes to the local API: one function per operation, with its method,
// path, query and body. Screens never build URLs themselves. Paths lie under /api/v1/internal;
// record ids are inserted as they are (32 lowercase hexadecimal characters); names that are not
// record ids (agents, topology nodes) and every query value are URL-encoded. List-valued fields the server keeps as JSON text (constraints,
// non_goals, tech_stack, ...) are sent as JSON text. Routes the application does not serve yet
// answer 501, which surfaces as an ordinary request error.
// Here are the calls several features share; a call only one screen makes lives in the api.ts
// beside that screen, built with the path, answer and query helpers exported here.

import { apiRequest, fetchAllPages, getApiBase, workspaceRequest } from "./api";
import * as r from "./records";
import type { Decision, Hook, Phase, Project, Task } from "./records";

export const API_PREFIX = "/api/v1/internal";

// The bodies of the writes: the record's own fields, each optional (an update sends only what
// changed); a create names what it belongs to.
type Writable<T> = Partial<Omit<T, "id" | "created_at" | "updated_at">>;
export type ProjectWrite = Writable<Project> & { tech_stack?: string };
export type PhaseWrite = Writable<Phase>;
export type TaskWrite = Writable<Task>;
export type DecisionWrite = Partial<Omit<Decision, "id" | "created_at" | "agent_name">> & { agent_name?: string };
export type HookWrite = Partial<Omit<Hook, "id" | "created_at" | "system_origin">>;

// The path, answer and query helpers, shared with the calls kept beside their screens.
export const p = (path: string) => API_PREFIX + path;
export const done = () => undefined;
export const list =
  <T>(read: (value: unknown) => T) =>
  (value: unknown): T[] =>
    r.listOf(value, read);

export function query(values: Record<string, string | number | undefined | null>): string {
  const params = new URLSearchParams();
  for (const [key, value] of Object.entries(values)) {
    if (value !== undefined && value !== null) params.set(key, String(value));
  }
  const text = params.toString();
  return text ? `?${text}` : "";
}

// Projects, architecture, settings
export const getProject = (id: string) => apiRequest("GET", p(`/project/${id}`)).then(r.readProject);
export const createProject = (body: ProjectWrite) => apiRequest("POST", p("/project"), body).then(r.readProject);
export const updateProject = (id: string, body: ProjectWrite) => apiRequest("PUT", p(`/project/${id}`), body).then(r.readProject);
export const deleteProject = (id: string) => apiRequest("DELETE", p(`/project/${id}`)).then(done);
export const listProjects = () => fetchAllPages(p("/projects")).then(list(r.readProject));
export const rotateMcpToken = (id: string) => apiRequest("POST", p(`/project/${id}/rotate-mcp-token`)).then(r.readTokenRotation);
export const getArchitecture = (id: string) => apiRequest("GET", p(`/project/${id}/architecture`)).then(r.readArchitecture);
export const updateArchitecture = (id: string, content: string) =>
  apiRequest("PUT", p(`/project/${id}/architecture`), { content }).then(done);
export const getProjectSettings = (id: string) => apiRequest("GET", p(`/projects/${id}/settings`)).then(r.readProjectSettings);
export const updateProjectSettings = (id: string, body: r.ProjectSettings) =>
  apiRequest("PUT", p(`/projects/${id}/settings`), body).then(done);

// Phases, tasks, decisions
export const listPhases = (projectId: string) => fetchAllPages(p(`/project/${projectId}/phases`)).then(list(r.readPhase));
export const createPhase = (body: PhaseWrite) => apiRequest("POST", p("/phase"), body).then(r.readPhase);
export const updatePhase = (id: string, body: PhaseWrite) => apiRequest("PUT", p(`/phase/${id}`), body).then(r.readPhase);
export const deletePhase = (id: string) => apiRequest("DELETE", p(`/phase/${id}`)).then(done);
export const listPhaseTasks = (phaseId: string) => fetchAllPages(p(`/phase/${phaseId}/tasks`)).then(list(r.readTask));
export const createTask = (body: TaskWrite) => apiRequest("POST", p("/task"), body).then(r.readTask);
export const updateTask = (id: string, body: TaskWrite) => apiRequest("PUT", p(`/task/${id}`), body).then(r.readTask);
export const deleteTask = (id: string) => apiRequest("DELETE", p(`/task/${id}`)).then(done);
export const getActiveTicket = (projectId: string) =>
  apiRequest("GET", p(`/projects/${projectId}/active-ticket`)).then(r.readActiveTicket);
export const setActiveTicket = (projectId: string, taskId: string | null) =>
  apiRequest("PUT", p(`/projects/${projectId}/active-ticket`), { task_id: taskId }).then(done);
export const listDecisions = (projectId: string) => fetchAllPages(p(`/project/${projectId}/decisions`)).then(list(r.readDecision));
export const createDecision = (body: DecisionWrite) => apiRequest("POST", p("/decision"), body).then(r.readDecision);
export const updateDecision = (id: string, body: DecisionWrite) => apiRequest("PUT", p(`/decision/${id}`), body).then(r.readDecision);

// Hooks and agents
export const listHooks = (projectId: string) => fetchAllPages(p(`/project/${projectId}/hooks`)).then(list(r.readHook));
export const createHook = (body: HookWrite) => apiRequest("POST", p("/hook"), body).then(r.readHook);
export const updateHook = (id: string, body: HookWrite) => apiRequest("PUT", p(`/hook/${id}`), body).then(r.readHook);
export const deleteHook = (id: string) => apiRequest("DELETE", p(`/hook/${id}`)).then(done);
export const listAgents = () => apiRequest("GET", p("/agents")).then(list(r.readAgent));
// The agents' install state answers for the application's active project only: read for another
// project (the switch to it not yet made), it would describe the wrong folder, so it answers null.
export async function listAgentsOfProject(projectId: string): Promise<r.Agent[] | null> {
  const active = await apiRequest<{ active_project_id?: unknown }>("GET", p("/internal/active-project"));
  if (active?.active_project_id !== projectId) return null;
  return listAgents();
}
const agentPath = (agent: string, action: string) => p(`/agents/${encodeURIComponent(agent)}/${action}`);
// approveMcp: also write the user's personal approval of the project's MCP server (Claude Code).
export const installAgent = (agent: string, projectId: string, approveMcp = false) =>
  apiRequest("POST", agentPath(agent, "install"), approveMcp ? { project_id: projectId, approve_mcp: true } : { project_id: projectId }).then(
    r.readInstallReport,
  );
export const reinstallAgent = (agent: string, projectId: string, approveMcp = false) =>
  apiRequest("POST", agentPath(agent, "reinstall"), approveMcp ? { project_id: projectId, approve_mcp: true } : { project_id: projectId }).then(
    r.readInstallReport,
  );
export const uninstallAgent = (agent: string, projectId: string) =>
  apiRequest("POST", agentPath(agent, "uninstall"), { project_id: projectId }).then(r.readInstallReport);
export const getAdapterConfig = (projectId: string) => apiRequest("GET", p(`/project/${projectId}/adapter-config`)).then(r.readAdapterConfig);
export const setAdapterConfig = (projectId: string, adapterId: string) =>
  apiRequest("PUT", p(`/project/${projectId}/adapter-config`), { adapter_id: adapterId }).then(done);

// Context graph
export const listContextNodes = (projectId: string) => fetchAllPages(p(`/project/${projectId}/context-nodes`)).then(list(r.readContextNode));

// Changes, history
export const getChangeSummary = (projectId: string) =>
  apiRequest("GET", p("/changes/summary" + query({ project_id: projectId }))).then(r.readChangeSummary);
export const listVersionEvents = (entityType: string, entityId: string) =>
  apiRequest("GET", p("/version/events" + query({ entity_type: entityType, entity_id: entityId }))).then(list(r.readVersionEvent));
// The events of the project and of every entity it holds (rules, mappings, phases, ...), newest first.
export const listProjectEvents = (projectId: string, limit = 50) =>
  apiRequest("GET", p(`/project/${projectId}/version/events` + query({ limit }))).then(list(r.readVersionEvent));

// Repository import: the connection and the scan, which the new-project dialog also starts
export const connectRepository = (body: { project_id: string; path: string }) =>
  apiRequest("POST", p("/import/connect"), body).then(r.readConnectWarnings);
export const getRepoConnection = (projectId: string) =>
  apiRequest("GET", p(`/project/${projectId}/repo-connection`)).then(r.readRepoConnection);
export const startScan = (projectId: string) => apiRequest("POST", p("/import/scan"), { project_id: projectId }).then(r.readScanStarted);

// Topology
export const getTopologySummary = (projectId: string) =>
  apiRequest("GET", p(`/project/${projectId}/topology/summary`)).then(r.readTopologySummary);

// Enforcement: the derivation, which the novicoder export also starts
export const deriveEnforcement = (projectId: string, source: "manual" | "novicoder") =>
  apiRequest("POST", p("/enforcement/derive"), { project_id: projectId, source }).then(r.readEnforcementDerived);

// Workspaces and links
export const listWorkspaces = () => workspaceRequest("GET", p("/workspaces")).then(list(r.readWorkspace));
export const listWorkspaceProjects = (workspaceId: string) =>
  workspaceRequest("GET", p(`/workspaces/${workspaceId}/projects`)).then(list(r.readWorkspaceMember));
export const listWorkspaceLinks = (workspaceId: string) =>
  workspaceRequest("GET", p(`/workspaces/${workspaceId}/links`)).then(list(r.readProjectLink));
export const updateLink = (id: string, couplingLevel: string) =>
  workspaceRequest("PUT", p(`/links/${id}`), { coupling_level: couplingLevel }).then(done);
export const deleteLink = (id: string) => workspaceRequest("DELETE", p(`/links/${id}`)).then(done);
export const listWorkspaceContextNodes = (workspaceId: string) =>
  workspaceRequest("GET", p(`/workspaces/${workspaceId}/context-nodes`)).then(list(r.readWorkspaceContextNode));

// Account
export const getAccountMe = () => apiRequest("GET", p("/account/me")).then(r.readAccount);

// Streamed helpers (form copilot, architecture drafting aid): the address the stream reader posts to.
export const noviCoderStreamUrl = async () => (await getApiBase()) + p("/llm/novi-coder-stream");

// Shell and projects: plain project reads leave the MCP token out; a screen that shows the token
// asks for it here, outside the query cache.
export const getProjectMcpToken = async (id: string) =>
  r.readMcpTokenAnswer(await apiRequest("GET", p(`/project/${id}?include=mcp_token`))).mcp_token;
// The project's MCP entry as the installers write it: the local server's address and the token.
export const getProjectMcpEntry = async (id: string) =>
  r.readMcpTokenAnswer(await apiRequest("GET", p(`/project/${id}?include=mcp_token`)));
