// The cached reads: each key family, the condition under which its query runs and its freshness.
// The first element of every key is the family's name, so invalidating a prefix refreshes the
// whole family (["topology", project] also refreshes the summary and node entries). A missing id
// is written into the key as the empty text, except in the families that keep the value as given.
// Here are the families several features share; a screen's own families are in the api.ts
// beside it, which adds them to these.

import { queryOptions } from "@tanstack/react-query";
import * as api from "./endpoints";

export const TOPOLOGY_STALE_MS = 10_000;
// The id and presence helpers, shared with the reads kept beside their screens.
export const id = (value: string | null | undefined) => value ?? "";
export const present = (value: string | null | undefined): value is string => typeof value === "string" && value.length > 0;

export const keys = {
  project: (projectId?: string | null) => ["project", id(projectId)] as const,
  projects: () => ["projects"] as const,
  phases: (projectId?: string | null) => ["phases", id(projectId)] as const,
  tasks: (phaseId?: string | null) => ["tasks", id(phaseId)] as const,
  decisions: (projectId?: string | null) => ["decisions", id(projectId)] as const,
  hooks: (projectId?: string | null) => ["hooks", id(projectId)] as const,
  contextNodes: (projectId?: string | null) => ["contextNodes", id(projectId)] as const,
  fileMappings: (projectId?: string | null) => ["fileMappings", id(projectId)] as const,
  versionEvents: (entityType: string, entityId: string | null | undefined) =>
    ["versionEvents", entityType, entityId] as const,
  // Under the "versionEvents" family, so a write that refreshes entity events refreshes these.
  projectEvents: (projectId?: string | null) => ["versionEvents", "project-activity", id(projectId)] as const,
  architecture: (projectId?: string | null) => ["architecture", id(projectId)] as const,
  changeSummary: (projectId?: string | null) => ["changeSummary", id(projectId)] as const,
  adapterConfig: (projectId?: string | null) => ["adapterConfig", id(projectId)] as const,
  repoConnection: (projectId?: string | null) => ["repoConnection", id(projectId)] as const,
  projectSettings: (projectId: string | null | undefined) => ["project-settings", projectId] as const,
  activeTicket: (projectId: string | null | undefined) => ["active-ticket", projectId] as const,
  topology: (projectId?: string | null) => ["topology", id(projectId)] as const,
  topologySummary: (projectId?: string | null) => ["topology", id(projectId), "summary"] as const,
  workspaces: () => ["workspaces"] as const,
  // The server answers for its active project, which follows the page's selection.
  agents: (projectId?: string | null) => ["agents", id(projectId)] as const,
  // Under the "agents" family: an install's refresh of ["agents"] refreshes it too.
  agentConnection: (projectId?: string | null) => ["agents", id(projectId), "connection"] as const,
  projectLinks: (workspaceId?: string | null) => ["projectLinks", id(workspaceId)] as const,
  workspaceContextNodes: (workspaceId?: string | null) => ["workspaceContextNodes", id(workspaceId)] as const,
};

export const queries = {
  project: (projectId?: string | null) =>
    queryOptions({ queryKey: keys.project(projectId), queryFn: () => api.getProject(id(projectId)), enabled: present(projectId) }),
  projects: () => queryOptions({ queryKey: keys.projects(), queryFn: api.listProjects }),
  phases: (projectId?: string | null) =>
    queryOptions({ queryKey: keys.phases(projectId), queryFn: () => api.listPhases(id(projectId)), enabled: present(projectId) }),
  tasks: (phaseId?: string | null) =>
    queryOptions({ queryKey: keys.tasks(phaseId), queryFn: () => api.listPhaseTasks(id(phaseId)), enabled: present(phaseId) }),
  decisions: (projectId?: string | null) =>
    queryOptions({ queryKey: keys.decisions(projectId), queryFn: () => api.listDecisions(id(projectId)), enabled: present(projectId) }),
  hooks: (projectId?: string | null) =>
    queryOptions({ queryKey: keys.hooks(projectId), queryFn: () => api.listHooks(id(projectId)), enabled: present(projectId) }),
  contextNodes: (projectId?: string | null) =>
    queryOptions({
      queryKey: keys.contextNodes(projectId),
      queryFn: () => api.listContextNodes(id(projectId)),
      enabled: present(projectId),
    }),
  versionEvents: (entityType: string, entityId: string | null | undefined, enabled = true) =>
    queryOptions({
      queryKey: keys.versionEvents(entityType, entityId),
      queryFn: () => api.listVersionEvents(entityType, entityId ?? ""),
      enabled: enabled && present(entityId),
    }),
  projectEvents: (projectId?: string | null) =>
    queryOptions({ queryKey: keys.projectEvents(projectId), queryFn: () => api.listProjectEvents(id(projectId)), enabled: present(projectId) }),
  architecture: (projectId?: string | null) =>
    queryOptions({
      queryKey: keys.architecture(projectId),
      queryFn: () => api.getArchitecture(id(projectId)),
      enabled: present(projectId),
    }),
  changeSummary: (projectId?: string | null) =>
    queryOptions({
      queryKey: keys.changeSummary(projectId),
      queryFn: () => api.getChangeSummary(id(projectId)),
      enabled: present(projectId),
    }),
  adapterConfig: (projectId?: string | null) =>
    queryOptions({
      queryKey: keys.adapterConfig(projectId),
      queryFn: () => api.getAdapterConfig(id(projectId)),
      enabled: present(projectId),
    }),
  // A project without a connection answers 404, which is expected: never retried.
  repoConnection: (projectId?: string | null) =>
    queryOptions({
      queryKey: keys.repoConnection(projectId),
      queryFn: () => api.getRepoConnection(id(projectId)),
      enabled: present(projectId),
      retry: false,
    }),
  projectSettings: (projectId: string | null | undefined) =>
    queryOptions({
      queryKey: keys.projectSettings(projectId),
      queryFn: () => api.getProjectSettings(id(projectId)),
      enabled: present(projectId),
    }),
  activeTicket: (projectId: string | null | undefined) =>
    queryOptions({
      queryKey: keys.activeTicket(projectId),
      queryFn: () => api.getActiveTicket(id(projectId)),
      enabled: present(projectId),
    }),
  topologySummary: (projectId?: string | null) =>
    queryOptions({
      queryKey: keys.topologySummary(projectId),
      queryFn: () => api.getTopologySummary(id(projectId)),
      enabled: present(projectId),
      staleTime: TOPOLOGY_STALE_MS,
    }),
  workspaces: () => queryOptions({ queryKey: keys.workspaces(), queryFn: api.listWorkspaces }),
  agents: (projectId?: string | null) =>
    queryOptions({ queryKey: keys.agents(projectId), queryFn: api.listAgents, enabled: present(projectId) }),
  agentConnection: (projectId?: string | null) =>
    queryOptions({
      queryKey: keys.agentConnection(projectId),
      queryFn: () => api.listAgentsOfProject(id(projectId)),
      enabled: present(projectId),
      // Asked before the switch to the project was made: asked again shortly, not in 30 s.
      refetchInterval: (query) => (query.state.data === null ? 2000 : false),
    }),
  projectLinks: (workspaceId?: string | null) =>
    queryOptions({
      queryKey: keys.projectLinks(workspaceId),
      queryFn: () => api.listWorkspaceLinks(id(workspaceId)),
      enabled: present(workspaceId),
    }),
  workspaceContextNodes: (workspaceId?: string | null) =>
    queryOptions({
      queryKey: keys.workspaceContextNodes(workspaceId),
      queryFn: () => api.listWorkspaceContextNodes(id(workspaceId)),
      enabled: present(workspaceId),
    }),
};
