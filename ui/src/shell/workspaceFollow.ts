// The selected workspace follows the selected project: once a project is chosen, the workspace
// it belongs to becomes the selected one, so the workspace sections (linked projects, workspace
// rules) show that workspace's content. A project in no workspace leaves the selection as it is.
import { useEffect } from "react";
import * as api from "../client/endpoints";
import { logger } from "../client/logger";
import { useProjectStore, useWorkspaceStore } from "../stores/stores";

export async function workspaceOfProject(projectId: string): Promise<{ id: string; name: string } | null> {
  const workspaces = await api.listWorkspaces();
  for (const workspace of workspaces) {
    const id = String(workspace.id ?? "");
    if (!id) continue;
    const members = await api.listWorkspaceProjects(id);
    if (members.some((member) => member.id === projectId)) return { id, name: String(workspace.name ?? "") };
  }
  return null;
}

export function useWorkspaceFollowsProject(): void {
  const projectId = useProjectStore((s) => s.projectId);
  useEffect(() => {
    if (!projectId) return;
    let current = true;
    workspaceOfProject(projectId)
      .then((found) => {
        if (!current || !found) return;
        if (useWorkspaceStore.getState().workspaceId !== found.id) useWorkspaceStore.getState().setWorkspace(found.id, found.name);
      })
      .catch((failure) => logger.warn("ui::workspace", "finding the project's workspace failed", { error: String(failure) }));
    return () => {
      current = false;
    };
  }, [projectId]);
}
