// The Dashboard: one read-only page about the selected project (name and goal, tech stack, phase
// progress, agent adapter, rules, recent changes, the workspace), and the place where a newly
// created project is brought to connect its coding agent: while the needs-setup flag is set, or
// while the chosen agent's files are not installed in the project's folder, it shows "Agent not
// connected" with what is missing, and it opens the agent setup wizard by itself once per session.
// An agent only counts as connected when its files are installed: choosing one is not enough.

import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { AlertTriangle, ArrowRight, FolderOpen } from "lucide-react";
import { mutations } from "./mutations";
import { queries } from "../../client/queries";
import { parseStringList, parseTechStack, ruleItemTexts } from "../../shared/fieldReaders";
import { useProjectStore, useUiStore, useWorkspaceStore } from "../../stores/stores";
import { Button } from "../../widgets/button";
import { Card, CardContent, CardDescription, CardHeader, CardTitle, Skeleton } from "../../widgets/basics";
import { ActivityCards } from "./ActivityCards";
import { AgentSetupWizard } from "./AgentSetupWizard";
import { agentConnection, missingText, useNeedsSetup } from "./agentSetup";
import { ProjectRules } from "./ProjectRules";
import { phaseProgress, SummaryCards } from "./SummaryCards";
import { codeLanguages } from "./TechStack";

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

      <SummaryCards
        stack={stack}
        languages={codeLanguages(topologySummary.data?.counts_by_kind ?? {})}
        created={created}
        progress={progress}
        adapterRecord={adapterRecord}
        flagged={setup.flagged}
        connection={connection}
        setActivePanel={setActivePanel}
        openWizard={() => setup.setWizardOpen(true)}
      />

      {(constraints.length > 0 || nonGoals.length > 0) && (
        <ProjectRules constraints={constraints} nonGoals={nonGoals} onEdit={() => setActivePanel("spec-editor")} />
      )}

      <ActivityCards
        recent={recent}
        nameOf={nameOf}
        workspaceId={workspaceId}
        workspaceName={workspaceName}
        linkCount={(links.data ?? []).length}
        workspaceNodes={workspaceNodes.data ?? []}
      />
      {wizard}
    </div>
  );
}
