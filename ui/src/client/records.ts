// The records the page receives from the local API, as typed values, and the readers that make
// them out of the JSON answers. Every answer passes through a reader in the fetch layer, so
// screens, stores and widgets only ever hold these types. A reader never throws: a missing
// member, or one of the wrong type, reads as its default (the empty text, 0, false, null, an
// empty list), the way the answers' own defaults read; a list that is not a list is empty.
// Members the server keeps as JSON text (tech_stack, constraints, dependencies, forbids, ...)
// stay texts here: the screens that edit them read them with the shared field readers.
// `unknown` remains only where the content is really arbitrary (a payload's own JSON).
// Here are the records several features share; a record only one screen reads lives in the
// records.ts beside that screen, made with the member readers exported here.

export type JsonObject = Record<string, unknown>;

export const isJsonObject = (value: unknown): value is JsonObject =>
  typeof value === "object" && value !== null && !Array.isArray(value);

// The member readers, shared with the records kept beside their screens.
export const object = (value: unknown): JsonObject => (isJsonObject(value) ? value : {});
export const text = (o: JsonObject, name: string, fallback = ""): string => (typeof o[name] === "string" ? (o[name] as string) : fallback);
export const textOrNull = (o: JsonObject, name: string): string | null => (typeof o[name] === "string" ? (o[name] as string) : null);
export const number = (o: JsonObject, name: string, fallback = 0): number =>
  typeof o[name] === "number" && Number.isFinite(o[name]) ? (o[name] as number) : fallback;
export const numberOrNull = (o: JsonObject, name: string): number | null =>
  typeof o[name] === "number" && Number.isFinite(o[name]) ? (o[name] as number) : null;
export const flag = (o: JsonObject, name: string, fallback = false): boolean => (typeof o[name] === "boolean" ? (o[name] as boolean) : fallback);
export const texts = (o: JsonObject, name: string): string[] => {
  const value = o[name];
  return Array.isArray(value) ? value.filter((item): item is string => typeof item === "string") : [];
};

// A list answer read entry by entry; anything but a list is the empty list.
export function listOf<T>(value: unknown, read: (entry: unknown) => T): T[] {
  return Array.isArray(value) ? value.map(read) : [];
}

// ---- Projects ------------------------------------------------------------------------------

export interface Project {
  id: string;
  name: string;
  description: string;
  goal_statement: string;
  tech_stack: string; // JSON text
  constraints: string; // JSON text of a list
  non_goals: string; // JSON text of a list
  agent_adapter_id: string;
  active_task_id: string | null;
  report_hook_enabled: boolean;
  created_at: string;
  updated_at: string;
}

export function readProject(value: unknown): Project {
  const o = object(value);
  return {
    id: text(o, "id"),
    name: text(o, "name"),
    description: text(o, "description"),
    goal_statement: text(o, "goal_statement"),
    tech_stack: text(o, "tech_stack"),
    constraints: text(o, "constraints"),
    non_goals: text(o, "non_goals"),
    agent_adapter_id: text(o, "agent_adapter_id"),
    active_task_id: textOrNull(o, "active_task_id"),
    report_hook_enabled: flag(o, "report_hook_enabled"),
    created_at: text(o, "created_at"),
    updated_at: text(o, "updated_at"),
  };
}

export interface Architecture {
  content: string;
  updated_at: string | null;
}

export function readArchitecture(value: unknown): Architecture {
  const o = object(value);
  return { content: text(o, "content"), updated_at: textOrNull(o, "updated_at") };
}

export interface ProjectSettings {
  report_hook_enabled: boolean;
}

export function readProjectSettings(value: unknown): ProjectSettings {
  return { report_hook_enabled: flag(object(value), "report_hook_enabled") };
}

export interface McpTokenAnswer {
  mcp_token: string | null;
  // The local MCP server's address the token opens.
  mcp_url: string | null;
}

export function readMcpTokenAnswer(value: unknown): McpTokenAnswer {
  const o = object(value);
  return { mcp_token: textOrNull(o, "mcp_token"), mcp_url: textOrNull(o, "mcp_url") };
}

// ---- Phases, tasks, decisions -------------------------------------------------------------

export interface Phase {
  id: string;
  project_id: string;
  name: string;
  phase_order: number;
  status: string; // "pending", "active", "complete" or "skipped"
  description: string;
  acceptance_criteria: string;
  boundary: string;
  deliverables: string; // JSON text
  dependencies: string; // JSON text (older rows: comma-separated)
  path_globs: string; // JSON text
  created_at: string;
  updated_at: string;
}

export function readPhase(value: unknown): Phase {
  const o = object(value);
  return {
    id: text(o, "id"),
    project_id: text(o, "project_id"),
    name: text(o, "name"),
    phase_order: number(o, "phase_order"),
    status: text(o, "status"),
    description: text(o, "description"),
    acceptance_criteria: text(o, "acceptance_criteria"),
    boundary: text(o, "boundary"),
    deliverables: text(o, "deliverables"),
    dependencies: text(o, "dependencies"),
    path_globs: text(o, "path_globs"),
    created_at: text(o, "created_at"),
    updated_at: text(o, "updated_at"),
  };
}

export interface Task {
  id: string;
  phase_id: string;
  name: string;
  status: string; // "backlog", "pending", "in_progress", "review" or "done"
  spec: string;
  constraints: string;
  acceptance_criteria: string;
  context_dependencies: string; // JSON text
  created_at: string;
  updated_at: string;
}

export function readTask(value: unknown): Task {
  const o = object(value);
  return {
    id: text(o, "id"),
    phase_id: text(o, "phase_id"),
    name: text(o, "name"),
    status: text(o, "status"),
    spec: text(o, "spec"),
    constraints: text(o, "constraints"),
    acceptance_criteria: text(o, "acceptance_criteria"),
    context_dependencies: text(o, "context_dependencies"),
    created_at: text(o, "created_at"),
    updated_at: text(o, "updated_at"),
  };
}

export interface ActiveTicket {
  task: Task | null;
}

export function readActiveTicket(value: unknown): ActiveTicket {
  const task = object(value).task;
  return { task: isJsonObject(task) ? readTask(task) : null };
}

export interface Decision {
  id: string;
  project_id: string;
  task_id: string | null;
  decision: string;
  rationale: string;
  alternatives_considered: string;
  made_by: string; // "user" or "agent"
  agent_name: string | null;
  created_at: string;
  forbids: string; // JSON text of a list of globs
}

export function readDecision(value: unknown): Decision {
  const o = object(value);
  return {
    id: text(o, "id"),
    project_id: text(o, "project_id"),
    task_id: textOrNull(o, "task_id"),
    decision: text(o, "decision"),
    rationale: text(o, "rationale"),
    alternatives_considered: text(o, "alternatives_considered"),
    made_by: text(o, "made_by"),
    agent_name: textOrNull(o, "agent_name"),
    created_at: text(o, "created_at"),
    forbids: text(o, "forbids"),
  };
}

// The phases a specification's decomposition proposes, each list member as text.
export interface ProposedPhase {
  name: string;
  phase_order: number | null;
  description: string;
  tasks: string[];
  dependencies: string[];
  deliverables: string[];
  acceptance_criteria: string[];
}

const proposalTexts = (value: unknown): string[] =>
  Array.isArray(value) ? value.map((item) => (typeof item === "string" ? item : JSON.stringify(item))) : [];

export function readProposedPhase(value: unknown): ProposedPhase {
  const o = object(value);
  return {
    name: text(o, "name"),
    phase_order: numberOrNull(o, "phase_order"),
    description: text(o, "description"),
    tasks: proposalTexts(o.tasks),
    dependencies: proposalTexts(o.dependencies),
    deliverables: proposalTexts(o.deliverables),
    acceptance_criteria: proposalTexts(o.acceptance_criteria),
  };
}

export interface Decomposition {
  phases: ProposedPhase[];
}

export function readDecomposition(value: unknown): Decomposition {
  return { phases: listOf(object(value).phases, readProposedPhase) };
}

// ---- Hooks and agents -----------------------------------------------------------------------

export interface Hook {
  id: string;
  project_id: string;
  name: string;
  trigger_event: string;
  tool_filter: string | null;
  action: string;
  drift_threshold: string; // "low", "medium" or "high"
  fail_mode: string; // "open" or "closed"
  priority: number;
  active: boolean;
  system_origin: boolean;
  install_targets: string[];
  created_at: string;
}

export function readHook(value: unknown): Hook {
  const o = object(value);
  return {
    id: text(o, "id"),
    project_id: text(o, "project_id"),
    name: text(o, "name"),
    trigger_event: text(o, "trigger_event"),
    tool_filter: textOrNull(o, "tool_filter"),
    action: text(o, "action"),
    drift_threshold: text(o, "drift_threshold"),
    fail_mode: text(o, "fail_mode"),
    priority: number(o, "priority"),
    active: flag(o, "active"),
    system_origin: flag(o, "system_origin"),
    install_targets: texts(o, "install_targets"),
    created_at: text(o, "created_at"),
  };
}

export interface AgentDetection {
  detected: boolean;
  detected_paths: string[];
  note: string | null;
}

export interface Agent {
  id: string;
  name: string;
  detection: AgentDetection;
  installed: boolean;
}

export function readAgent(value: unknown): Agent {
  const o = object(value);
  const detection = object(o.detection);
  return {
    id: text(o, "id"),
    name: text(o, "name"),
    detection: {
      detected: flag(detection, "detected"),
      detected_paths: texts(detection, "detected_paths"),
      note: textOrNull(detection, "note"),
    },
    installed: flag(o, "installed"),
  };
}

// An agent install's or uninstall's report: the files it wrote (install) or changed (uninstall).
export interface InstallReport {
  agent_id: string;
  files_written?: string[];
  files_modified?: string[];
  gitignore_updated?: boolean;
  gitignore_cleaned?: boolean;
  warnings?: string[];
  // What the install wrote beyond the agent's files, and the one-time steps left to the user.
  notes?: string[];
}

export function readInstallReport(value: unknown): InstallReport {
  const o = object(value);
  const report: InstallReport = { agent_id: text(o, "agent_id") };
  if (Array.isArray(o.files_written)) report.files_written = texts(o, "files_written");
  if (Array.isArray(o.files_modified)) report.files_modified = texts(o, "files_modified");
  if (typeof o.gitignore_updated === "boolean") report.gitignore_updated = o.gitignore_updated;
  if (typeof o.gitignore_cleaned === "boolean") report.gitignore_cleaned = o.gitignore_cleaned;
  if (Array.isArray(o.warnings)) report.warnings = texts(o, "warnings");
  if (Array.isArray(o.notes)) report.notes = texts(o, "notes");
  return report;
}

export interface Adapter {
  id: string;
  name: string;
  agent_name: string;
  max_context_tokens: number;
  supports_structured_output: boolean;
  multi_step_reliability: string;
}

export interface AdapterConfig {
  project_id: string;
  adapter_id: string;
  adapter: Adapter;
}

export function readAdapterConfig(value: unknown): AdapterConfig {
  const o = object(value);
  const adapter = object(o.adapter);
  return {
    project_id: text(o, "project_id"),
    adapter_id: text(o, "adapter_id"),
    adapter: {
      id: text(adapter, "id"),
      name: text(adapter, "name"),
      agent_name: text(adapter, "agent_name"),
      max_context_tokens: number(adapter, "max_context_tokens"),
      supports_structured_output: flag(adapter, "supports_structured_output"),
      multi_step_reliability: text(adapter, "multi_step_reliability"),
    },
  };
}

export interface TokenRotation {
  mcp_token: string | null;
}

export function readTokenRotation(value: unknown): TokenRotation {
  return { mcp_token: textOrNull(object(value), "mcp_token") };
}

// ---- Context graph --------------------------------------------------------------------------

export interface ContextNode {
  id: string;
  project_id: string;
  name: string;
  type: string; // "rule", "spec" or "standard"
  scope_level: string; // "project", "domain" or "feature"
  scope_name: string;
  content: string;
  active: boolean;
  phase_id: string | null;
  task_id: string | null;
  created_at: string;
  updated_at: string;
}

export function readContextNode(value: unknown): ContextNode {
  const o = object(value);
  return {
    id: text(o, "id"),
    project_id: text(o, "project_id"),
    name: text(o, "name"),
    type: text(o, "type"),
    scope_level: text(o, "scope_level"),
    scope_name: text(o, "scope_name"),
    content: text(o, "content"),
    active: flag(o, "active", true),
    phase_id: textOrNull(o, "phase_id"),
    task_id: textOrNull(o, "task_id"),
    created_at: text(o, "created_at"),
    updated_at: text(o, "updated_at"),
  };
}

// ---- Changes (the drift log), history ---------------------------------------------------------

export interface ChangeSummary {
  total: number;
  expected: number;
  growth: number;
  drift: number;
  unknown: number;
  pending_review: number;
  pending_attention: number;
}

export function readChangeSummary(value: unknown): ChangeSummary {
  const o = object(value);
  return {
    total: number(o, "total"),
    expected: number(o, "expected"),
    growth: number(o, "growth"),
    drift: number(o, "drift"),
    unknown: number(o, "unknown"),
    pending_review: number(o, "pending_review"),
    pending_attention: number(o, "pending_attention"),
  };
}

export interface VersionEvent {
  id: number;
  timestamp: string;
  entity_type: string;
  entity_id: string;
  event_type: string;
  field_changed: string | null;
  old_value: string | null;
  new_value: string | null;
  actor: string;
  actor_detail: string;
  snapshot_id: number | null;
  // The record's name as it is now, where the answer gives one (a project's history does).
  entity_name: string | null;
}

export function readVersionEvent(value: unknown): VersionEvent {
  const o = object(value);
  return {
    id: number(o, "id"),
    timestamp: text(o, "timestamp"),
    entity_type: text(o, "entity_type"),
    entity_id: text(o, "entity_id"),
    event_type: text(o, "event_type"),
    field_changed: textOrNull(o, "field_changed"),
    old_value: textOrNull(o, "old_value"),
    new_value: textOrNull(o, "new_value"),
    actor: text(o, "actor"),
    actor_detail: text(o, "actor_detail"),
    snapshot_id: numberOrNull(o, "snapshot_id"),
    entity_name: textOrNull(o, "entity_name"),
  };
}

// ---- Repository import ----------------------------------------------------------------------

export interface RepoConnection {
  id: string;
  project_id: string;
  path: string;
  last_scanned_at: string | null;
  scan_status: string;
  last_observed_head: string | null;
  last_observed_at: string | null;
  created_at: string;
  updated_at: string;
}

export function readRepoConnection(value: unknown): RepoConnection {
  const o = object(value);
  return {
    id: text(o, "id"),
    project_id: text(o, "project_id"),
    path: text(o, "path"),
    last_scanned_at: textOrNull(o, "last_scanned_at"),
    scan_status: text(o, "scan_status"),
    last_observed_head: textOrNull(o, "last_observed_head"),
    last_observed_at: textOrNull(o, "last_observed_at"),
    created_at: text(o, "created_at"),
    updated_at: text(o, "updated_at"),
  };
}

// What a connect says of the folder it accepted (inside or around another project's, another
// account's): one sentence each, none when nothing.
export function readConnectWarnings(value: unknown): string[] {
  const o = object(value);
  return Array.isArray(o.warnings) ? texts(o, "warnings") : [];
}

export interface ScanStarted {
  scan_id: string;
  items_count: number;
  gaps_count: number;
  is_rescan: boolean;
}

export function readScanStarted(value: unknown): ScanStarted {
  const o = object(value);
  return { scan_id: text(o, "scan_id"), items_count: number(o, "items_count"), gaps_count: number(o, "gaps_count"), is_rescan: flag(o, "is_rescan") };
}

// ---- Topology -------------------------------------------------------------------------------

export interface TopologySummary {
  counts_by_kind: Record<string, number>;
}

export function readTopologySummary(value: unknown): TopologySummary {
  const counts: Record<string, number> = {};
  for (const [kind, count] of Object.entries(object(object(value).counts_by_kind))) {
    if (typeof count === "number" && Number.isFinite(count)) counts[kind] = count;
  }
  return { counts_by_kind: counts };
}

// ---- Enforcement ----------------------------------------------------------------------------

export interface EnforcementDerived {
  proposals_created: number;
  tokens_used: number;
}

export function readEnforcementDerived(value: unknown): EnforcementDerived {
  const o = object(value);
  return { proposals_created: number(o, "proposals_created"), tokens_used: number(o, "tokens_used") };
}

// ---- Workspaces -----------------------------------------------------------------------------

export interface Workspace {
  id: string;
  name: string;
  description: string;
  created_at: string;
  updated_at: string;
}

export function readWorkspace(value: unknown): Workspace {
  const o = object(value);
  return { id: text(o, "id"), name: text(o, "name"), description: text(o, "description"), created_at: text(o, "created_at"), updated_at: text(o, "updated_at") };
}

export interface WorkspaceMember {
  id: string;
}

export function readWorkspaceMember(value: unknown): WorkspaceMember {
  return { id: text(object(value), "id") };
}

export interface ProjectLink {
  id: string;
  workspace_id: string;
  source_project_id: string;
  target_project_id: string;
  coupling_level: string;
  direction: string;
  created_by: string;
  created_at: string;
}

export function readProjectLink(value: unknown): ProjectLink {
  const o = object(value);
  return {
    id: text(o, "id"),
    workspace_id: text(o, "workspace_id"),
    source_project_id: text(o, "source_project_id"),
    target_project_id: text(o, "target_project_id"),
    coupling_level: text(o, "coupling_level"),
    direction: text(o, "direction"),
    created_by: text(o, "created_by"),
    created_at: text(o, "created_at"),
  };
}

export interface WorkspaceContextNode {
  id: string;
  workspace_id: string;
  kind: string;
  scope_label: string;
  content: string;
  rationale: string;
  created_at: string;
  updated_at: string;
}

export function readWorkspaceContextNode(value: unknown): WorkspaceContextNode {
  const o = object(value);
  return {
    id: text(o, "id"),
    workspace_id: text(o, "workspace_id"),
    kind: text(o, "kind"),
    scope_label: text(o, "scope_label"),
    content: text(o, "content"),
    rationale: text(o, "rationale"),
    created_at: text(o, "created_at"),
    updated_at: text(o, "updated_at"),
  };
}

// ---- Account --------------------------------------------------------------------------------

export interface Account {
  id: string;
  email: string;
}

export function readAccount(value: unknown): Account {
  const o = object(value);
  return { id: text(o, "id"), email: text(o, "email") };
}

// ---- Streamed turns -------------------------------------------------------------------------

// The last frame of a streamed turn: the model's result when it is a text, and the reply to show
// (its message to the user, else its result, as text).
export interface StreamDone {
  result: string | null;
  reply: string;
}

export function readStreamDone(value: unknown): StreamDone {
  const o = object(value);
  const shown = o.message_to_user ?? o.result ?? "";
  return { result: textOrNull(o, "result"), reply: typeof shown === "string" ? shown : JSON.stringify(shown) };
}

// ---- The application's events and health --------------------------------------------------

export const SIDECAR_STATES = ["stopped", "starting", "running", "failed", "unknown"] as const;
export type SidecarStatus = (typeof SIDECAR_STATES)[number];

const sidecarStatus = (value: unknown): SidecarStatus =>
  SIDECAR_STATES.find((state) => state === value) ?? "unknown";

export interface SidecarStatusEvent {
  status: SidecarStatus;
  message: string | null;
  restart_count: number;
  will_restart: boolean;
}

// Null when the payload names no status at all; a status outside the known ones reads "unknown".
export function readSidecarStatusEvent(value: unknown): SidecarStatusEvent | null {
  const o = object(value);
  if (typeof o.status !== "string") return null;
  return {
    status: sidecarStatus(o.status),
    message: textOrNull(o, "message"),
    restart_count: number(o, "restart_count"),
    will_restart: flag(o, "will_restart"),
  };
}

export interface HealthStatus {
  gateway_configured: boolean;
  clerk_configured: boolean;
  sidecar_status: SidecarStatus;
}

export function readHealthStatus(value: unknown): HealthStatus {
  const o = object(value);
  return {
    gateway_configured: flag(o, "gateway_configured"),
    clerk_configured: flag(o, "clerk_configured"),
    sidecar_status: sidecarStatus(o.sidecar_status),
  };
}

// An agent configuration whose hook command points at a path that no longer exists.
export interface RepairReport {
  agent_id: string;
  config_file: string;
  stale_command: string;
}

export function readRepairReports(value: unknown): RepairReport[] {
  return listOf(value, (entry) => {
    const o = object(entry);
    return { agent_id: text(o, "agent_id"), config_file: text(o, "config_file"), stale_command: text(o, "stale_command") };
  });
}

export interface DriftFinding {
  summary: string;
}

export function readDriftFindings(value: unknown): DriftFinding[] {
  return listOf(value, (entry) => ({ summary: text(object(entry), "summary") }));
}

export interface CorruptionAlert {
  database: string | null;
  backup_path: string | null;
}

export function readCorruptionAlert(value: unknown): CorruptionAlert {
  const o = object(value);
  return { database: textOrNull(o, "database"), backup_path: textOrNull(o, "backup_path") };
}

export interface MissingFolder {
  project_id: string;
  name: string;
  path: string;
}

export function readMissingFolders(value: unknown): MissingFolder[] {
  return listOf(value, (entry) => {
    const o = object(entry);
    return { project_id: text(o, "project_id"), name: text(o, "name"), path: text(o, "path") };
  });
}

// The number of changes a start-up reconciliation found.
export function readReconciledTotal(value: unknown): number {
  return number(object(object(value).counts), "total");
}

// ---- Desktop command answers ----------------------------------------------------------------

export interface FolderListing {
  path: string;
  parent: string | null;
  folders: string[];
}

export function readFolderListing(value: unknown): FolderListing {
  const o = object(value);
  return { path: text(o, "path"), parent: textOrNull(o, "parent"), folders: texts(o, "folders") };
}

// A newer build that the update check found; null when there is none.
export interface UpdateRecord {
  version: string;
  currentVersion: string;
  notes: string | null;
  date: string | null;
}

export function readUpdateRecord(value: unknown): UpdateRecord | null {
  if (!isJsonObject(value)) return null;
  return { version: text(value, "version"), currentVersion: text(value, "currentVersion"), notes: textOrNull(value, "notes"), date: textOrNull(value, "date") };
}
