// The Dashboard: one read-only page about the selected project (name and goal, tech stack, phase
// progress, agent adapter, rules, recent changes, the workspace), and the place where a newly
// created project is brought to connect its coding agent: while the needs-setup flag is set, or
// while the chosen agent's files are not installed in the project's folder, it shows "Agent not
// connected" with what is missing, and it opens the agent setup wizard by itself once per session.
// An agent only counts as connected when its files are installed: choosing one is not enough.

import { useEffect, useState } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { AlertTriangle, ArrowRight, FolderOpen, Shield } from "lucide-react";
import { mutations } from "./mutations";
import { queries } from "../../client/queries";
import type { Agent, Phase } from "../../client/records";
import { parseStringList, parseTechStack, ruleItemTexts, stackEntryLabel, type StackEntry } from "../../shared/fieldReaders";
import {
  agentWizardAutoOpenedKey,
  needsAgentSetupKey,
  readLocal,
  readSession,
  removeLocal,
  writeSession,
} from "../../stores/storageKeys";
import { useProjectStore, useUiStore, useWorkspaceStore } from "../../stores/stores";
import { Badge, Card, CardContent, CardDescription, CardHeader, CardTitle, Separator, Skeleton } from "../../widgets/basics";
import { Button } from "../../widgets/button";
import { formatDate, formatDateTime } from "../../widgets/format";
import { Sheet } from "../../widgets/overlays";
import { AgentSetupWizard } from "./AgentSetupWizard";
import { agentInstallFiles } from "../../widgets/agentInstall";
import { AGENT_NAMES, activityText } from "../../widgets/activityText";

export type PhaseLike = Pick<Phase, "name" | "status">;

export function phaseProgress(phases: readonly PhaseLike[]): { percent: number; active: PhaseLike | null } {
  const complete = phases.filter((phase) => phase.status === "complete").length;
  const percent = phases.length === 0 ? 0 : Math.round((complete / phases.length) * 100);
  const active = phases.find((phase) => phase.status === "active") ?? phases[0] ?? null;
  return { percent, active };
}

export function stackTags(entry: StackEntry): string[] {
  const tags: string[] = [];
  const classified = entry.classified;
  if (!classified || typeof classified !== "object") return tags;
  for (const value of Object.values(classified)) {
    if (!Array.isArray(value)) continue;
    for (const item of value) {
      if (typeof item === "string" && item.length > 0) tags.push(item);
      if (tags.length >= 12) return tags;
    }
  }
  return tags;
}

const text = (value: unknown) => (typeof value === "string" ? value : "");
const fileName = (path: string) => path.split("/").pop() ?? path;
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

function missingText(connection: AgentConnection): string | null {
  if (connection.state !== "missing" || !connection.agentName) return null;
  return `${connection.agentName} is chosen, but Quorvane is not installed for it in this project: ${connection.files.join(", ")} ${
    connection.files.length === 1 ? "is" : "are"
  } missing. Open Connect Agent and press Install ${connection.agentName}.`;
}

function useNeedsSetup(projectId: string | null, adapterId: string | null, setAdapter: (id: string) => void) {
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

function ListSheet({ title, items, empty, open, onOpenChange, onEdit }: { title: string; items: string[]; empty: string; open: boolean; onOpenChange: (open: boolean) => void; onEdit: () => void }) {
  return (
    <Sheet open={open} onOpenChange={onOpenChange} title={`${title} (${items.length})`}>
      <div className="flex flex-col gap-3" style={{ maxHeight: "calc(100vh - 100px)" }}>
        {items.length === 0 ? (
          <p className="text-sm text-muted-foreground">{empty}</p>
        ) : (
          <ul className="list-disc pl-5 text-sm">
            {items.map((item, index) => (
              <li key={index}>{item}</li>
            ))}
          </ul>
        )}
        <Button variant="outline" className="w-fit" onClick={onEdit}>
          Edit in Spec
        </Button>
      </div>
    </Sheet>
  );
}

function RuleColumn({ title, items, empty, onEdit }: { title: string; items: string[]; empty: string; onEdit: () => void }) {
  const [open, setOpen] = useState(false);
  return (
    <div className="flex flex-col gap-2">
      <div className="flex items-center gap-2">
        <span className="text-xs font-semibold uppercase">{title}</span>
        <Badge variant="secondary">{items.length}</Badge>
      </div>
      {items.length === 0 ? (
        <p className="text-sm text-muted-foreground">{empty}</p>
      ) : (
        <>
          <div className="overflow-hidden" style={{ maxHeight: "22vh" }}>
            <ul className="list-disc pl-5 text-sm">
              {items.map((item, index) => (
                <li key={index}>{item}</li>
              ))}
            </ul>
          </div>
          <Button variant="ghost" size="sm" onClick={() => setOpen(true)}>
            View all ({items.length})
          </Button>
        </>
      )}
      <ListSheet
        title={title}
        items={items}
        empty={empty}
        open={open}
        onOpenChange={setOpen}
        onEdit={() => {
          setOpen(false);
          onEdit();
        }}
      />
    </div>
  );
}

// The languages the code topology found, for a project whose import named no stack (a package
// without a manifest such as package.json or pyproject.toml).
const MODULE_LANGUAGES: Readonly<Record<string, string>> = {
  python_module: "Python",
  ts_module: "TypeScript",
  ui_module: "TypeScript",
  rust_module: "Rust",
  go_module: "Go",
  kotlin_module: "Kotlin",
  java_module: "Java",
};

export function codeLanguages(countsByKind: Readonly<Record<string, number>>): string[] {
  const found = new Set<string>();
  for (const [kind, count] of Object.entries(countsByKind)) {
    if (count > 0 && MODULE_LANGUAGES[kind]) found.add(MODULE_LANGUAGES[kind]);
  }
  return [...found].sort();
}

function TechStack({ entries, languages }: { entries: StackEntry[]; languages: string[] }) {
  const [open, setOpen] = useState(false);
  if (entries.length === 0 && languages.length > 0) {
    return (
      <div className="flex flex-col gap-1">
        <div className="flex flex-wrap gap-1">
          {languages.map((language) => (
            <Badge key={language} variant="secondary">
              {language}
            </Badge>
          ))}
        </div>
        <p className="text-xs text-muted-foreground">From the code; no manifest named the stack.</p>
      </div>
    );
  }
  if (entries.length === 0) return <p className="text-sm text-muted-foreground">Not detected</p>;
  return (
    <>
      <div className="overflow-hidden" style={{ maxHeight: "18vh" }}>
        {entries.map((entry, index) => {
          const source = text(entry.source);
          return (
            <div key={index} className="flex items-center gap-2 py-0.5" title={source}>
              <Badge variant="secondary">{stackEntryLabel(entry)}</Badge>
              <span className="ml-auto truncate text-xs text-muted-foreground">{fileName(source)}</span>
            </div>
          );
        })}
      </div>
      <Button variant="ghost" size="sm" onClick={() => setOpen(true)}>
        View all ({entries.length})
      </Button>
      <Sheet open={open} onOpenChange={setOpen} title={`Tech Stack (${entries.length})`}>
        <div className="flex flex-col gap-3" style={{ maxHeight: "calc(100vh - 100px)" }}>
          {entries.map((entry, index) => {
            return (
              <div key={index} className="flex flex-col gap-1 border-b pb-2">
                <div className="flex items-center gap-2">
                  <Badge variant="secondary">{stackEntryLabel(entry)}</Badge>
                  <span className="text-sm">{text(entry.name)}</span>
                </div>
                <span className="font-mono text-xs">
                  {text(entry.source)}
                  {text(entry.lockfile) ? ` · ${text(entry.lockfile)}` : ""}
                </span>
                <div className="flex flex-wrap gap-1">
                  {stackTags(entry).map((tag, tagIndex) => (
                    <Badge key={tagIndex} variant="outline">
                      {tag}
                    </Badge>
                  ))}
                </div>
              </div>
            );
          })}
        </div>
      </Sheet>
    </>
  );
}

export function DashboardPanel() {
  const qc = useQueryClient();
  const projectId = useProjectStore((s) => s.projectId);
  const workspaceId = useWorkspaceStore((s) => s.workspaceId);
  const workspaceName = useWorkspaceStore((s) => s.workspaceName);
  const setActivePanel = useUiStore((s) => s.setActivePanel);

  const project = useQuery(queries.project(projectId));
  const phases = useQuery(queries.phases(projectId));
  const events = useQuery(queries.projectEvents(projectId));
  const topologySummary = useQuery(queries.topologySummary(projectId));
  const adapter = useQuery(queries.adapterConfig(projectId));
  const nodes = useQuery(queries.contextNodes(projectId));
  const links = useQuery(queries.projectLinks(workspaceId));
  const installedAgents = useQuery(queries.agentConnection(projectId));
  const workspaceNodes = useQuery(queries.workspaceContextNodes(workspaceId));
  const setAdapterMutation = useMutation(mutations(qc).setAdapterConfig);
  const setAdapter = (adapterId: string) => {
    if (projectId) setAdapterMutation.mutate({ projectId, adapterId });
  };

  const record = project.data;
  const adapterId = record ? record.agent_adapter_id || null : null;
  const setup = useNeedsSetup(projectId, adapterId, setAdapter);
  const connection = agentConnection(adapterId, setup.flagged, installedAgents.data);
  const notConnected = connection.state === "missing" || (connection.state === "unknown" && setup.flagged);
  const missing = missingText(connection);

  if (!projectId) {
    return (
      <div className="flex h-full flex-col items-center justify-center gap-3 p-8 text-center">
        <h2 className="text-2xl font-semibold">Welcome to Quorvane</h2>
        <p className="text-sm text-muted-foreground">No project selected. Create a new project or import an existing repository to get started.</p>
        <Button onClick={() => setActivePanel("projects")}>
          <FolderOpen className="h-4 w-4" aria-hidden />
          Go to Projects
          <ArrowRight className="h-4 w-4" aria-hidden />
        </Button>
      </div>
    );
  }

  const wizard = (
    <AgentSetupWizard key={projectId} open={setup.wizardOpen} onOpenChange={setup.setWizardOpen} projectId={projectId} onComplete={setup.complete} />
  );

  if (project.isPending && project.fetchStatus !== "idle") {
    return (
      <div className="flex flex-col gap-4 p-6" data-testid="dashboard-loading">
        <Skeleton className="h-8 w-1/3" />
        <div className="grid grid-cols-3 gap-4">
          <Skeleton className="h-32" />
          <Skeleton className="h-32" />
          <Skeleton className="h-32" />
        </div>
        {wizard}
      </div>
    );
  }

  const stack = parseTechStack(record?.tech_stack);
  const phaseList = phases.data ?? [];
  const progress = phaseProgress(phaseList);
  const adapterRecord = adapter.data?.adapter;
  const constraints = ruleItemTexts(record?.constraints);
  const nonGoals = parseStringList(record?.non_goals);
  const recent = (events.data ?? []).slice(0, 5);
  const workspaceRules = (workspaceNodes.data ?? []).slice(0, 3);
  const created = record?.created_at ?? "";
  const nameOf = (type: string, id: string): string | null => {
    if (type === "project") return id === projectId ? (record?.name ?? null) : null;
    if (type === "context_node") return (nodes.data ?? []).find((node) => node.id === id)?.name ?? null;
    if (type === "phase") return phaseList.find((phase) => phase.id === id)?.name ?? null;
    return null;
  };

  return (
    <div className="flex flex-col gap-4 p-6">
      <div>
        <h2 className="text-2xl font-semibold">{record?.name}</h2>
        <p className="text-sm text-muted-foreground">{record?.goal_statement}</p>
      </div>

      {notConnected && (
        <Card className="border-red-300 bg-red-50 dark:border-red-800 dark:bg-red-950" data-testid="agent-not-connected">
          <CardContent className="flex items-start gap-3 pt-6">
            <AlertTriangle className="mt-0.5 h-5 w-5 shrink-0 text-red-600" aria-hidden />
            <div className="flex-1">
              <p className="font-semibold">Agent not connected</p>
              <p className="text-sm">
                Configure MCP so your AI agent (Claude Code, Cursor, etc.) can see this project&apos;s spec, context, and constraints. Without
                this, your agent has no project awareness.
              </p>
              {missing && <p className="mt-1 text-sm font-medium">{missing}</p>}
            </div>
            <Button onClick={() => setup.setWizardOpen(true)}>Connect Agent</Button>
          </CardContent>
        </Card>
      )}

      {nodes.isSuccess && nodes.data.length === 0 && (
        <Card>
          <CardHeader>
            <CardTitle>Get Started</CardTitle>
            <CardDescription>Your knowledge graph is empty. Choose how to set up your project:</CardDescription>
          </CardHeader>
          <CardContent className="flex gap-2">
            <Button onClick={() => setActivePanel("project-import")}>Import from Repository</Button>
            <Button variant="outline" onClick={() => setup.setWizardOpen(true)}>
              Set Up Manually
            </Button>
          </CardContent>
        </Card>
      )}

      <div className="grid grid-cols-1 gap-4 md:grid-cols-3">
        <Card>
          <CardHeader>
            <CardTitle>Tech Stack</CardTitle>
          </CardHeader>
          <CardContent className="flex flex-col gap-2">
            <TechStack entries={stack} languages={codeLanguages(topologySummary.data?.counts_by_kind ?? {})} />
            <Separator />
            <p className="text-xs text-muted-foreground">Created {created ? formatDate(created) : "—"}</p>
            <Button variant="ghost" className="w-full" onClick={() => setActivePanel("spec-editor")}>
              Edit Spec <ArrowRight className="h-4 w-4" aria-hidden />
            </Button>
          </CardContent>
        </Card>
        <Card>
          <CardHeader>
            <CardTitle>Phase Progress</CardTitle>
          </CardHeader>
          <CardContent className="flex flex-col gap-2">
            <div className="flex items-center gap-2">
              <div className="h-2 flex-1 rounded bg-muted" role="progressbar" aria-label="Phase progress" aria-valuenow={progress.percent} aria-valuemin={0} aria-valuemax={100}>
                <div className="h-2 rounded bg-primary" style={{ width: `${progress.percent}%` }} />
              </div>
              <span className="text-sm">{progress.percent}%</span>
            </div>
            {progress.active && (
              <p className="text-sm">
                Active: <Badge variant="secondary">{progress.active.name}</Badge>
              </p>
            )}
            <Button variant="ghost" onClick={() => setActivePanel("phase-planner")}>
              View Phases
            </Button>
          </CardContent>
        </Card>
        <Card>
          <CardHeader>
            <CardTitle>Agent Adapter</CardTitle>
          </CardHeader>
          <CardContent className="flex flex-col gap-2">
            {adapterRecord ? (
              <>
                <p className="flex items-center gap-1 font-medium">
                  {adapterRecord.name}
                  {(setup.flagged || connection.state === "missing") && (
                    <AlertTriangle className="h-3.5 w-3.5 text-red-600" aria-label={connection.state === "missing" ? "Not installed" : "Not confirmed"} />
                  )}
                </p>
                <p className="text-xs text-muted-foreground">
                  {Math.round(adapterRecord.max_context_tokens / 1000)}K tokens | {adapterRecord.multi_step_reliability} reliability
                </p>
                {setup.flagged && <p className="text-xs text-red-600">Default — not confirmed</p>}
                {connection.state === "missing" && connection.agentName && (
                  <p className="text-xs text-red-600">Not installed in this project — the agent cannot reach Quorvane</p>
                )}
                {connection.state === "connected" && <p className="text-xs text-emerald-700 dark:text-emerald-400">Installed for {connection.agentName}</p>}
              </>
            ) : (
              <p className="text-sm text-muted-foreground">Not configured</p>
            )}
            <Button variant="ghost" onClick={() => setup.setWizardOpen(true)}>
              Configure Agent
            </Button>
          </CardContent>
        </Card>
      </div>

      {(constraints.length > 0 || nonGoals.length > 0) && (
        <Card>
          <CardHeader className="flex flex-row items-center gap-2 space-y-0">
            <Shield className="h-4 w-4" aria-hidden />
            <CardTitle>Project Rules</CardTitle>
            <Button variant="ghost" size="sm" className="ml-auto" onClick={() => setActivePanel("spec-editor")}>
              Edit
            </Button>
          </CardHeader>
          <CardContent className="grid grid-cols-2 gap-4">
            <RuleColumn title="Constraints" items={constraints} empty="No constraints set" onEdit={() => setActivePanel("spec-editor")} />
            <RuleColumn title="Non-goals" items={nonGoals} empty="No non-goals set" onEdit={() => setActivePanel("spec-editor")} />
          </CardContent>
        </Card>
      )}

      <div className="grid grid-cols-1 gap-4 md:grid-cols-2 xl:grid-cols-3">
        <Card>
          <CardHeader>
            <CardTitle>Recent Activity</CardTitle>
          </CardHeader>
          <CardContent className="flex flex-col gap-2">
            {recent.length === 0 ? (
              <p className="text-sm text-muted-foreground">No activity yet.</p>
            ) : (
              recent.map((event) => (
                <div key={event.id} className="flex items-baseline gap-2 text-sm" data-testid="activity-row">
                  <span className="min-w-0 flex-1 [overflow-wrap:anywhere]">{activityText(event, nameOf)}</span>
                  <span className="shrink-0 whitespace-nowrap text-xs text-muted-foreground">{event.timestamp ? formatDateTime(event.timestamp) : ""}</span>
                </div>
              ))
            )}
          </CardContent>
        </Card>
        {workspaceId && (
          <Card>
            <CardHeader>
              <CardTitle>Workspace</CardTitle>
              <CardDescription>Cross-project governance</CardDescription>
            </CardHeader>
            <CardContent className="flex flex-col gap-2 text-sm">
              <div className="flex justify-between">
                <span>Workspace</span>
                <Badge variant="secondary">{workspaceName ?? "—"}</Badge>
              </div>
              <div className="flex justify-between">
                <span>Linked Projects</span>
                <span>{(links.data ?? []).length}</span>
              </div>
              {workspaceRules.length > 0 && (
                <div>
                  <p className="text-xs font-semibold">Workspace Rules ({(workspaceNodes.data ?? []).length})</p>
                  {workspaceRules.map((node) => (
                    <p key={node.id} className="truncate text-xs text-muted-foreground">
                      {node.content}
                    </p>
                  ))}
                </div>
              )}
            </CardContent>
          </Card>
        )}
      </div>
      {wizard}
    </div>
  );
}

