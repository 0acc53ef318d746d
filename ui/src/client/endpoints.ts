// Every call the interface makes to the local API: one function per operation, with its method,
// path, query and body. Screens never build URLs themselves. Paths lie under /api/v1/internal;
// record ids are inserted as they are (32 lowercase hexadecimal characters); names that are not
// record ids (agents, topology nodes) and every query value are URL-encoded. List-valued fields the server keeps as JSON text (constraints,
// non_goals, tech_stack, ...) are sent as JSON text. Routes the application does not serve yet
// answer 501, which surfaces as an ordinary request error.

import { apiRequest, fetchAllPages, getApiBase, postLlmJson, workspaceRequest } from "./api";

export const API_PREFIX = "/api/v1/internal";

type Json = Record<string, unknown>;
type Row = Json & { id: string };

const p = (path: string) => API_PREFIX + path;

function query(values: Record<string, string | number | undefined | null>): string {
  const params = new URLSearchParams();
  for (const [key, value] of Object.entries(values)) {
    if (value !== undefined && value !== null) params.set(key, String(value));
  }
  const text = params.toString();
  return text ? `?${text}` : "";
}

// Projects, architecture, settings
export const getProject = (id: string) => apiRequest<Row>("GET", p(`/project/${id}`));
export const createProject = (body: Json) => apiRequest<Row>("POST", p("/project"), body);
export const updateProject = (id: string, body: Json) => apiRequest<Row>("PUT", p(`/project/${id}`), body);
export const deleteProject = (id: string) => apiRequest<void>("DELETE", p(`/project/${id}`));
export const listProjects = () => fetchAllPages<Row>(p("/projects"));
export const rotateMcpToken = (id: string) => apiRequest<Json>("POST", p(`/project/${id}/rotate-mcp-token`));
export const getArchitecture = (id: string) =>
  apiRequest<{ content: string; updated_at: string | null }>("GET", p(`/project/${id}/architecture`));
export const updateArchitecture = (id: string, content: string) =>
  apiRequest<unknown>("PUT", p(`/project/${id}/architecture`), { content });
export const getProjectSettings = (id: string) =>
  apiRequest<{ report_hook_enabled: boolean }>("GET", p(`/projects/${id}/settings`));
export const updateProjectSettings = (id: string, body: { report_hook_enabled: boolean }) =>
  apiRequest<unknown>("PUT", p(`/projects/${id}/settings`), body);

// Phases, tasks, reports, decisions
export const listPhases = (projectId: string) => fetchAllPages<Row>(p(`/project/${projectId}/phases`));
export const createPhase = (body: Json) => apiRequest<Row>("POST", p("/phase"), body);
export const updatePhase = (id: string, body: Json) => apiRequest<Row>("PUT", p(`/phase/${id}`), body);
export const deletePhase = (id: string) => apiRequest<void>("DELETE", p(`/phase/${id}`));
export const decomposeSpec = (body: Json) => apiRequest<{ phases: Json[] }>("POST", p("/llm/spec-decompose"), body);
export const listPhaseTasks = (phaseId: string) => fetchAllPages<Row>(p(`/phase/${phaseId}/tasks`));
export const createTask = (body: Json) => apiRequest<Row>("POST", p("/task"), body);
export const updateTask = (id: string, body: Json) => apiRequest<Row>("PUT", p(`/task/${id}`), body);
export const deleteTask = (id: string) => apiRequest<void>("DELETE", p(`/task/${id}`));
export const getActiveTicket = (projectId: string) =>
  apiRequest<{ task: Row | null }>("GET", p(`/projects/${projectId}/active-ticket`));
export const setActiveTicket = (projectId: string, taskId: string | null) =>
  apiRequest<unknown>("PUT", p(`/projects/${projectId}/active-ticket`), { task_id: taskId });
export const listTaskReports = (taskId: string) => apiRequest<{ reports: Row[] }>("GET", p(`/tasks/${taskId}/reports`));
export const listDecisions = (projectId: string) => fetchAllPages<Row>(p(`/project/${projectId}/decisions`));
export const createDecision = (body: Json) => apiRequest<Row>("POST", p("/decision"), body);
export const updateDecision = (id: string, body: Json) => apiRequest<Row>("PUT", p(`/decision/${id}`), body);

// Hooks and agents
export interface AgentRequest {
  project_id: string;
  agent_id: string;
}
export const listHooks = (projectId: string) => fetchAllPages<Row>(p(`/project/${projectId}/hooks`));
export const createHook = (body: Json) => apiRequest<Row>("POST", p("/hook"), body);
export const updateHook = (id: string, body: Json) => apiRequest<Row>("PUT", p(`/hook/${id}`), body);
export const deleteHook = (id: string) => apiRequest<void>("DELETE", p(`/hook/${id}`));
export const previewHookInstall = (body: AgentRequest) =>
  apiRequest<Json>("POST", p("/hooks/install?dry_run=true"), body);
export const installHooks = (body: AgentRequest) => apiRequest<Json>("POST", p("/hooks/install"), body);
export const uninstallHooks = (body: AgentRequest) => apiRequest<Json>("POST", p("/hooks/uninstall"), body);
export const listAgents = () => apiRequest<Json[]>("GET", p("/agents"));
const agentPath = (agent: string, action: string) => p(`/agents/${encodeURIComponent(agent)}/${action}`);
export const installAgent = (agent: string, projectId: string) =>
  apiRequest<Json>("POST", agentPath(agent, "install"), { project_id: projectId });
export const reinstallAgent = (agent: string, projectId: string) =>
  apiRequest<Json>("POST", agentPath(agent, "reinstall"), { project_id: projectId });
export const uninstallAgent = (agent: string, projectId: string) =>
  apiRequest<Json>("POST", agentPath(agent, "uninstall"), { project_id: projectId });
export const getAdapterConfig = (projectId: string) => apiRequest<Json>("GET", p(`/project/${projectId}/adapter-config`));
export const setAdapterConfig = (projectId: string, adapterId: string) =>
  apiRequest<unknown>("PUT", p(`/project/${projectId}/adapter-config`), { adapter_id: adapterId });

// Context graph
export const listContextNodes = (projectId: string) => fetchAllPages<Row>(p(`/project/${projectId}/context-nodes`));
export const createContextNode = (body: Json) => apiRequest<Row>("POST", p("/context-nodes"), body);
export const updateContextNode = (id: string, body: Json) => apiRequest<Row>("PUT", p(`/context-nodes/${id}`), body);
export const deleteContextNode = (id: string) => apiRequest<void>("DELETE", p(`/context-nodes/${id}`));
export const listNodeEdges = (nodeId: string) => apiRequest<Row[]>("GET", p(`/context-nodes/${nodeId}/edges`));
export const createContextEdge = (body: { source_node_id: string; target_node_id: string; relationship: string }) =>
  apiRequest<Row>("POST", p("/context-edges"), body);
export const deleteContextEdge = (id: string) => apiRequest<void>("DELETE", p(`/context-edges/${id}`));
export const listPendingEdgeChanges = (projectId: string) =>
  apiRequest<Row[]>("GET", p(`/projects/${projectId}/edge-changes?status=pending`));
export const rederiveEdges = (projectId: string) => apiRequest<Json>("POST", p(`/projects/${projectId}/edges/rederive`));
export const acceptEdgeChange = (id: string) => apiRequest<unknown>("POST", p(`/edge-changes/${id}/accept`));
export const rejectEdgeChange = (id: string) => apiRequest<unknown>("POST", p(`/edge-changes/${id}/reject`));
export const listFileMappings = (projectId: string) => fetchAllPages<Row>(p(`/project/${projectId}/file-mappings`));
export const createFileMapping = (body: { project_id: string; glob_pattern: string; context_node_id: string }) =>
  apiRequest<Row>("POST", p("/file-mappings"), body);
export const deleteFileMapping = (id: string) => apiRequest<void>("DELETE", p(`/file-mappings/${id}`));

// Changes, search, history
export const CHANGES_PAGE = 50;
export interface ChangeFilter {
  classifications: string[];
  userAction?: string | null;
}
export const listChanges = (projectId: string, filter: ChangeFilter, offset: number, limit = CHANGES_PAGE) =>
  apiRequest<Row[]>(
    "GET",
    p(
      "/changes" +
        query({
          project_id: projectId,
          classification: filter.classifications.length > 0 ? filter.classifications.join(",") : undefined,
          user_action: filter.userAction || undefined,
          limit,
          offset,
        }),
    ),
  );
export const getChangeSummary = (projectId: string) =>
  apiRequest<Json>("GET", p("/changes/summary" + query({ project_id: projectId })));
export const setChangeAction = (id: string, userAction: string) =>
  apiRequest<unknown>("PUT", p(`/changes/${id}/action`), { user_action: userAction });
export const searchAll = (text: string) => apiRequest<Json[]>("GET", p("/search" + query({ q: text })));
export const listVersionEvents = (entityType: string, entityId: string) =>
  apiRequest<Json[]>("GET", p("/version/events" + query({ entity_type: entityType, entity_id: entityId })));
export const listSnapshots = () => apiRequest<Json[]>("GET", p("/version/snapshots"));

// Repository import (scan ids are escaped like every query value: a server id is unchanged by it)
export const connectRepository = (body: { project_id: string; path: string }) =>
  apiRequest<unknown>("POST", p("/import/connect"), body);
export const getRepoConnection = (projectId: string) => apiRequest<Row>("GET", p(`/project/${projectId}/repo-connection`));
export const startScan = (projectId: string) =>
  apiRequest<{ scan_id: string; items_count: number; gaps_count: number; is_rescan: boolean }>(
    "POST",
    p("/import/scan"),
    { project_id: projectId },
  );
export const listIngestionItems = (scanId: string, status?: string | null) =>
  apiRequest<Row[]>("GET", p("/import/items" + query({ scan_id: scanId, status: status || undefined })));
export const setIngestionItemStatus = (id: string, status: string, editedContent?: string) =>
  apiRequest<unknown>(
    "PUT",
    p(`/import/items/${id}/status`),
    editedContent === undefined ? { status } : { status, edited_content: editedContent },
  );
export const setIngestionItemScope = (id: string, scopeLevel: string, scopeName: string) =>
  apiRequest<unknown>("PUT", p(`/import/items/${id}/scope`), { scope_level: scopeLevel, scope_name: scopeName });
export const listIngestionGaps = (scanId: string) => apiRequest<Row[]>("GET", p("/import/gaps" + query({ scan_id: scanId })));
export const selectGaps = (scanId: string, gapIds: string[]) =>
  apiRequest<unknown>("POST", p("/import/gaps/select"), { scan_id: scanId, gap_ids: gapIds });
export const applyImport = (scanId: string, projectId: string) =>
  apiRequest<Json>("POST", p("/import/apply"), { scan_id: scanId, project_id: projectId });
// The repository's own hook commands an import seeded, inactive until the user accepts them.
export const listSeededHooks = (projectId: string) =>
  apiRequest<Row[]>("GET", p("/import/hooks" + query({ project_id: projectId })));
export const getPass2Estimate = (scanId: string) => apiRequest<Json>("GET", p("/import/estimate" + query({ scan_id: scanId })));
export const runPass2 = (scanId: string, projectId: string) =>
  apiRequest<Json>("POST", p("/import/pass2"), { scan_id: scanId, project_id: projectId });

// Topology
export const getTopology = (projectId: string) => apiRequest<Json>("GET", p(`/project/${projectId}/topology`));
export const getTopologySummary = (projectId: string) =>
  apiRequest<Json>("GET", p(`/project/${projectId}/topology/summary`));
export const getTopologyNode = (projectId: string, nodeId: string) =>
  apiRequest<Json>("GET", p(`/project/${projectId}/topology/node/${encodeURIComponent(nodeId)}`));
export const rebuildTopology = (projectId: string) =>
  apiRequest<unknown>("POST", p(`/project/${projectId}/topology/rebuild`));
export const topologyEventsPath = (projectId: string) => p(`/project/${projectId}/topology/events`);

// Enforcement
export const deriveEnforcement = (projectId: string, source: "manual" | "novicoder") =>
  apiRequest<Json>("POST", p("/enforcement/derive"), { project_id: projectId, source });
export const listEnforcementProposals = (projectId: string, status?: string | null) =>
  apiRequest<Row[]>("GET", p("/enforcement/proposals" + query({ project_id: projectId, status: status || undefined })));
export const acceptEnforcementProposal = (id: string) =>
  apiRequest<Json>("POST", p("/enforcement/proposals/accept"), { id });
export const rejectEnforcementProposal = (id: string) =>
  apiRequest<void>("POST", p("/enforcement/proposals/reject"), { id });
export const getEnforcementCoverage = (projectId: string) =>
  apiRequest<Json>("GET", p("/enforcement/coverage" + query({ project_id: projectId })));

// Workspaces and links
export const listWorkspaces = () => workspaceRequest<Row[]>("GET", p("/workspaces"));
export const listWorkspaceProjects = (workspaceId: string) =>
  workspaceRequest<{ id: string }[]>("GET", p(`/workspaces/${workspaceId}/projects`));
export const listWorkspaceLinks = (workspaceId: string) =>
  workspaceRequest<Row[]>("GET", p(`/workspaces/${workspaceId}/links`));
export const updateLink = (id: string, couplingLevel: string) =>
  workspaceRequest<unknown>("PUT", p(`/links/${id}`), { coupling_level: couplingLevel });
export const deleteLink = (id: string) => workspaceRequest<void>("DELETE", p(`/links/${id}`));
export const listWorkspaceContextNodes = (workspaceId: string) =>
  workspaceRequest<Row[]>("GET", p(`/workspaces/${workspaceId}/context-nodes`));

// Account
export const getAccountMe = () => apiRequest<{ id: string; email: string }>("GET", p("/account/me"));

// The novicoder conversation turn: the language-model JSON call with its own time-out.
export const sendNoviCoderTurn = async (body: Json, signal?: AbortSignal) =>
  postLlmJson<Json>((await getApiBase()) + p("/llm/novi-coder"), body, signal);

// Streamed helpers (form copilot, architecture drafting aid): the address the stream reader posts to.
export const noviCoderStreamUrl = async () => (await getApiBase()) + p("/llm/novi-coder-stream");

// Shell and projects: plain project reads leave the MCP token out; a screen that shows the token
// asks for it here, outside the query cache.
export const getProjectMcpToken = async (id: string) =>
  (await apiRequest<{ mcp_token?: string }>("GET", p(`/project/${id}?include=mcp_token`)))?.mcp_token ?? null;

// Planning screens: one kind of search hit, from the given position in its ranking.
export const searchEntityPage = (text: string, entityType: string, offset: number) =>
  apiRequest<Json[]>("GET", p("/search" + query({ q: text, entity_type: entityType, offset })));
