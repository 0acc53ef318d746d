// The project settings page: name and goal, repository connection, workspace and links, the
// report setting, the diagnostic log export, the agents, the enforcement review and the
// deletion of the project. Every control saves at the moment the user acts.

import { useQuery } from "@tanstack/react-query";
import { queries } from "../../client/queries";
import { useProjectStore, useUiStore, useWorkspaceStore } from "../../stores/stores";
import { AgentConnections } from "./AgentConnections";
import { DangerZone } from "./DangerZone";
import { EnforcementReview } from "./EnforcementReview";
import { LinkedProjectsCard } from "./LinkedProjects";
import { DiagnosticsCard, GeneralCard, IsolationCard, ReportsCard, RepositoryCard, WorkspaceCard } from "./SettingsCards";

export function ProjectSettings() {
  const projectId = useProjectStore((s) => s.projectId);
  const setActivePanel = useUiStore((s) => s.setActivePanel);
  const workspaceName = useWorkspaceStore((s) => s.workspaceName);
  const projectQuery = useQuery(queries.project(projectId));
  const repoQuery = useQuery(queries.repoConnection(projectId));

  if (!projectId) {
    return <p className="flex h-full items-center justify-center text-sm text-muted-foreground">No project selected</p>;
  }

  const repo = repoQuery.isSuccess ? repoQuery.data : null;
  const goal = typeof projectQuery.data?.goal_statement === "string" && projectQuery.data.goal_statement ? projectQuery.data.goal_statement : "—";

  return (
    <div className="mx-auto flex max-w-3xl flex-col gap-4 p-6">
      <GeneralCard projectId={projectId} goal={goal} />

      <RepositoryCard repo={repo} setActivePanel={setActivePanel} />

      <WorkspaceCard workspaceName={workspaceName} />

      <ReportsCard projectId={projectId} />

      <LinkedProjectsCard projectId={projectId} />

      <IsolationCard />

      <DiagnosticsCard />

      <AgentConnections projectId={projectId} />
      <EnforcementReview projectId={projectId} />

      <DangerZone projectId={projectId} />
    </div>
  );
}
