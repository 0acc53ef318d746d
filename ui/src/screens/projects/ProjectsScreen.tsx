// The Projects screen: the user's projects, newest first, with the selected one marked; a click
// selects a project and shows its dashboard.

import { useQuery } from "@tanstack/react-query";
import { AlertCircle, Folder, FolderOpen, Plus } from "lucide-react";
import { queries } from "../../client/queries";
import { useProjectStore, useUiStore } from "../../stores/stores";
import { Button } from "../../widgets/button";
import { cn } from "../../widgets/cn";

export function projectCountText(count: number): string {
  return `${count} ${count === 1 ? "project" : "projects"}`;
}

export function ProjectsScreen({ onNewProject }: { onNewProject: () => void }) {
  // Read afresh whenever the screen is shown: a project created elsewhere is listed without a reload.
  const projects = useQuery({ ...queries.projects(), refetchOnMount: "always" });
  const projectId = useProjectStore((s) => s.projectId);
  const setProject = useProjectStore((s) => s.setProject);
  const setActivePanel = useUiStore((s) => s.setActivePanel);
  const list = projects.data ?? [];

  return (
    <div className="flex flex-col gap-4 p-6">
      <div className="flex items-center gap-2">
        <FolderOpen className="h-5 w-5" aria-hidden />
        <h2 className="text-xl font-semibold">Projects</h2>
        {projects.isSuccess && <span className="text-sm text-muted-foreground">{projectCountText(list.length)}</span>}
        <Button size="sm" className="ml-auto" onClick={onNewProject}>
          <Plus className="h-4 w-4" aria-hidden />
          New Project
        </Button>
      </div>
      {projects.isPending && <p className="py-8 text-center text-sm text-muted-foreground">Loading projects...</p>}
      {projects.isError && (
        <div className="flex flex-col items-center gap-2 py-8">
          <AlertCircle className="h-6 w-6 text-destructive" aria-hidden />
          <p className="text-sm">Failed to load projects</p>
          <Button variant="outline" size="sm" onClick={() => void projects.refetch()}>
            Retry
          </Button>
        </div>
      )}
      {projects.isSuccess && list.length === 0 && (
        <div className="flex flex-col items-center gap-3 py-12">
          <Folder className="h-8 w-8 text-muted-foreground" aria-hidden />
          <p className="text-sm text-muted-foreground">No projects yet</p>
          <Button onClick={onNewProject}>Create your first project</Button>
        </div>
      )}
      {projects.isSuccess && list.length > 0 && (
        <ul className="flex flex-col gap-1" aria-label="Project list">
          {list.map((project) => {
            const selected = project.id === projectId;
            const name = String(project.name ?? "");
            return (
              <li key={project.id}>
                <button
                  type="button"
                  aria-current={selected ? "true" : undefined}
                  onClick={() => {
                    setProject(project.id, name);
                    setActivePanel("dashboard");
                  }}
                  className={cn("flex w-full items-center gap-3 rounded-md border px-3 py-2 text-left text-sm hover:bg-accent", selected && "bg-accent")}
                >
                  <span
                    aria-hidden
                    className={cn("inline-block h-2.5 w-2.5 rounded-full", selected ? "bg-primary" : "border border-muted-foreground")}
                  />
                  <span className={cn(selected && "font-medium")}>{name}</span>
                  {selected && <span className="ml-auto text-xs text-muted-foreground">Active</span>}
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}
