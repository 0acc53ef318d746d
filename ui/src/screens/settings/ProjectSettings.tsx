// The project settings page: name and goal, repository connection, workspace and links, the
// report setting, the diagnostic log export, the agents, the enforcement review and the
// deletion of the project. Every control saves at the moment the user acts.

import { useState } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { Check, Download, Link2, Pencil, Trash2, X } from "lucide-react";
import { queries } from "../../client/queries";
import { mutations } from "./mutations";
import { invokeCommand } from "../../client/bridge";
import { failureText, logger } from "../../client/logger";
import { useProjectStore, useUiStore, useWorkspaceStore } from "../../stores/stores";
import { Badge, Card, CardContent, CardDescription, CardHeader, CardTitle, Checkbox, Input, Label } from "../../widgets/basics";
import { Button, buttonVariants } from "../../widgets/button";
import { CompactSelect } from "../../widgets/compactSelect";
import { formatDateTime } from "../../widgets/format";
import {
  AlertDialog,
  AlertDialogCancel,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
} from "../../widgets/overlays";
import { showToast } from "../../widgets/toast";
import { AgentConnections } from "./AgentConnections";
import { EnforcementReview } from "./EnforcementReview";


const COUPLING_LEVELS = ["awareness", "dependency", "read", "governance"];

// What an exported bundle really holds: the application's log files, which name project ids,
// file paths and error texts, and a small system description.
export const DIAGNOSTICS_TEXT =
  "Export application logs for troubleshooting. The ZIP holds the application's log files and basic system information (app version, OS, architecture). Log lines include project ids, file paths and error messages: review the bundle before sharing it.";

function NameField({ projectId }: { projectId: string }) {
  const qc = useQueryClient();
  const projectName = useProjectStore((s) => s.projectName);
  const setProjectName = useProjectStore((s) => s.setProjectName);
  const rename = useMutation(mutations(qc).updateProject);
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState("");

  const save = async () => {
    const name = draft.trim();
    if (!name) return;
    if (name === (projectName ?? "")) {
      setEditing(false);
      return;
    }
    try {
      await rename.mutateAsync({ id: projectId, body: { name } });
      setProjectName(name);
      setEditing(false);
      showToast.success("Project renamed");
    } catch (failure) {
      showToast.error(failureText(failure, "Rename failed"));
    }
  };

  if (!editing) {
    return (
      <div className="flex items-center gap-2">
        <span>{projectName || "—"}</span>
        <Button
          variant="ghost"
          size="icon"
          aria-label="Edit project name"
          onClick={() => {
            setDraft(projectName ?? "");
            setEditing(true);
          }}
        >
          <Pencil className="h-4 w-4" />
        </Button>
      </div>
    );
  }
  return (
    <div className="flex items-center gap-2">
      <Input
        aria-label="Project name"
        ref={(element) => element?.focus()}
        value={draft}
        onChange={(event) => setDraft(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === "Enter") void save();
          if (event.key === "Escape") setEditing(false);
        }}
      />
      <Button variant="ghost" size="icon" aria-label="Save project name" disabled={rename.isPending || draft.trim() === ""} onClick={() => void save()}>
        <Check className="h-4 w-4" />
      </Button>
      <Button variant="ghost" size="icon" aria-label="Cancel rename" disabled={rename.isPending} onClick={() => setEditing(false)}>
        <X className="h-4 w-4" />
      </Button>
    </div>
  );
}

function LinkedProjects({ projectId }: { projectId: string }) {
  const qc = useQueryClient();
  const m = mutations(qc);
  const workspaceId = useWorkspaceStore((s) => s.workspaceId);
  const linksQuery = useQuery(queries.projectLinks(workspaceId));
  const updateLink = useMutation(m.updateLink);
  const deleteLink = useMutation(m.deleteLink);
  const links = (linksQuery.data ?? []).filter(
    (link) => link.source_project_id === projectId || link.target_project_id === projectId,
  );

  const setLevel = async (id: string, level: string) => {
    try {
      await updateLink.mutateAsync({ id, couplingLevel: level });
      showToast.success("Link updated");
    } catch (failure) {
      showToast.error(failureText(failure, "Link update failed"));
    }
  };
  const remove = async (id: string) => {
    try {
      await deleteLink.mutateAsync(id);
      showToast.success("Link removed");
    } catch (failure) {
      showToast.error(failureText(failure, "Link removal failed"));
    }
  };

  if (workspaceId && linksQuery.isLoading) return <p className="text-sm text-muted-foreground">Loading...</p>;
  if (!workspaceId || links.length === 0) return <p className="text-sm text-muted-foreground">No linked projects</p>;
  return (
    <div className="flex flex-col gap-2">
      {links.map((link) => {
        const id = link.id;
        const other = link.source_project_id === projectId ? link.target_project_id : link.source_project_id;
        return (
          <div key={id} className="flex items-center gap-2 text-sm">
            <code className="font-mono">{other.slice(0, 8)}...</code>
            <Badge variant="outline">{link.direction}</Badge>
            <Badge variant="secondary">{link.created_by}</Badge>
            <CompactSelect
              aria-label="Coupling level"
              value={link.coupling_level}
              options={COUPLING_LEVELS.map((level) => ({ value: level, label: level }))}
              onChange={(level) => void setLevel(id, level)}
            />
            <Button variant="ghost" size="icon" aria-label="Remove link" onClick={() => void remove(id)}>
              <Trash2 className="h-4 w-4" />
            </Button>
          </div>
        );
      })}
    </div>
  );
}

export function ProjectSettings() {
  const projectId = useProjectStore((s) => s.projectId);
  const projectName = useProjectStore((s) => s.projectName);
  const clearProject = useProjectStore((s) => s.clearProject);
  const setActivePanel = useUiStore((s) => s.setActivePanel);
  const workspaceName = useWorkspaceStore((s) => s.workspaceName);
  const qc = useQueryClient();
  const m = mutations(qc);
  const projectQuery = useQuery(queries.project(projectId));
  const repoQuery = useQuery(queries.repoConnection(projectId));
  const settingsQuery = useQuery(queries.projectSettings(projectId));
  const updateSettings = useMutation(m.updateProjectSettings);
  const deleteProject = useMutation(m.deleteProject);
  const [deleteOpen, setDeleteOpen] = useState(false);

  if (!projectId) {
    return <p className="flex h-full items-center justify-center text-sm text-muted-foreground">No project selected</p>;
  }

  const repo = repoQuery.isSuccess ? repoQuery.data : null;
  const goal = typeof projectQuery.data?.goal_statement === "string" && projectQuery.data.goal_statement ? projectQuery.data.goal_statement : "—";

  const exportLogs = async () => {
    try {
      const path = await invokeCommand<string | null>("export_diagnostic_logs");
      if (!path) return;
      showToast.success(`Logs exported to ${path}`);
      logger.info("ui::settings", "diagnostic logs exported", { path });
    } catch (failure) {
      showToast.error("Failed to export logs");
      logger.error("ui::settings", "diagnostic log export failed", { error: failureText(failure) });
    }
  };

  const confirmDelete = async () => {
    try {
      await deleteProject.mutateAsync(projectId);
      setDeleteOpen(false);
      clearProject();
      setActivePanel("projects");
      showToast.success("Project deleted");
    } catch (failure) {
      showToast.error(failureText(failure, "Delete failed"));
    }
  };

  return (
    <div className="mx-auto flex max-w-3xl flex-col gap-4 p-6">
      <Card>
        <CardHeader>
          <CardTitle>General</CardTitle>
          <CardDescription>Project overview</CardDescription>
        </CardHeader>
        <CardContent className="flex flex-col gap-3 text-sm">
          <div>
            <Label>Name</Label>
            <NameField key={projectId} projectId={projectId} />
          </div>
          <div>
            <Label>Goal</Label>
            <p>{goal}</p>
          </div>
        </CardContent>
      </Card>

      <Card>
        <CardHeader>
          <CardTitle>Repository</CardTitle>
        </CardHeader>
        <CardContent className="flex flex-col gap-2 text-sm">
          {repo ? (
            <>
              <div className="flex flex-wrap items-center gap-2">
                <span>Connected</span>
                <code className="font-mono">{repo.path}</code>
                <Badge variant="secondary">{repo.scan_status}</Badge>
              </div>
              {typeof repo.last_scanned_at === "string" && repo.last_scanned_at && (
                <p className="text-muted-foreground">Last scanned: {formatDateTime(repo.last_scanned_at)}</p>
              )}
              <Button variant="outline" className="self-start" onClick={() => setActivePanel("project-import")}>
                Manage Import
              </Button>
            </>
          ) : (
            <>
              <p className="text-muted-foreground">No repository connected.</p>
              <Button variant="outline" className="self-start" onClick={() => setActivePanel("project-import")}>
                Connect Repository
              </Button>
            </>
          )}
        </CardContent>
      </Card>

      <Card>
        <CardHeader>
          <CardTitle>Workspace</CardTitle>
          <CardDescription>Workspace membership</CardDescription>
        </CardHeader>
        <CardContent className="flex items-center gap-2 text-sm">
          <Label>Workspace</Label>
          <Badge variant="secondary">{workspaceName || "None"}</Badge>
        </CardContent>
      </Card>

      <Card>
        <CardHeader>
          <CardTitle>Reports</CardTitle>
          <CardDescription>Per-project automation for post-task certificates</CardDescription>
        </CardHeader>
        <CardContent className="text-sm">
          {settingsQuery.isLoading ? (
            <p className="text-muted-foreground">Loading settings...</p>
          ) : settingsQuery.isError || !settingsQuery.data ? (
            <p className="text-muted-foreground">Failed to load settings. Try again later.</p>
          ) : (
            <div className="flex items-start gap-3">
              <Checkbox
                id="report-hook-enabled"
                checked={settingsQuery.data.report_hook_enabled === true}
                disabled={updateSettings.isPending}
                onCheckedChange={(checked) =>
                  updateSettings.mutate({ projectId, report_hook_enabled: checked === true })
                }
              />
              <div>
                <Label htmlFor="report-hook-enabled">Enable semi-formal certificates on Review</Label>
                <p className="text-xs text-muted-foreground">
                  Generates a structured report each time an agent flips a card to Review. Uses additional agent tokens — disabled by
                  default.
                </p>
              </div>
            </div>
          )}
        </CardContent>
      </Card>

      <Card>
        <CardHeader>
          <CardTitle className="flex items-center gap-2">
            <Link2 className="h-4 w-4" /> Linked Projects
          </CardTitle>
          <CardDescription>Projects linked within this workspace. Coupling level controls what context is shared.</CardDescription>
        </CardHeader>
        <CardContent>
          <LinkedProjects projectId={projectId} />
        </CardContent>
      </Card>

      <Card>
        <CardHeader>
          <CardTitle>Isolation</CardTitle>
          <CardDescription>Controls whether other workspace members can discover this project</CardDescription>
        </CardHeader>
        <CardContent className="flex items-center gap-4 text-sm">
          <div className="flex-1">
            <Label>Discoverable</Label>
            <p className="text-xs text-muted-foreground">When enabled, other projects in this workspace can see this project exists</p>
          </div>
          <Button variant="outline" disabled>
            Coming soon
          </Button>
        </CardContent>
      </Card>

      <Card>
        <CardHeader>
          <CardTitle>Diagnostics</CardTitle>
        </CardHeader>
        <CardContent className="flex items-center gap-4 text-sm">
          <p className="flex-1">{DIAGNOSTICS_TEXT}</p>
          <Button variant="outline" onClick={() => void exportLogs()}>
            <Download className="h-4 w-4" /> Export Logs
          </Button>
        </CardContent>
      </Card>

      <AgentConnections projectId={projectId} />
      <EnforcementReview projectId={projectId} />

      <Card className="border-destructive">
        <CardHeader>
          <CardTitle className="text-destructive">Danger Zone</CardTitle>
        </CardHeader>
        <CardContent className="flex items-center gap-4 text-sm">
          <div className="flex-1">
            <p className="font-medium">Delete this project</p>
            <p className="text-xs text-muted-foreground">
              Permanently removes the project and all associated data including context nodes, phases, tasks, hooks, and import history.
            </p>
          </div>
          <Button variant="destructive" onClick={() => setDeleteOpen(true)}>
            <Trash2 className="h-4 w-4" /> Delete Project
          </Button>
        </CardContent>
      </Card>

      <AlertDialog open={deleteOpen} onOpenChange={(open) => !deleteProject.isPending && setDeleteOpen(open)}>
        <AlertDialogContent>
          <AlertDialogHeader>
            <AlertDialogTitle>Delete {projectName || "this project"}?</AlertDialogTitle>
            <AlertDialogDescription>
              This will permanently delete the project and all of its data: context nodes, file mappings, phases, tasks, decision logs,
              hooks, and import history. This action cannot be undone.
            </AlertDialogDescription>
          </AlertDialogHeader>
          <AlertDialogFooter>
            <AlertDialogCancel disabled={deleteProject.isPending}>Cancel</AlertDialogCancel>
            <button
              type="button"
              className={buttonVariants({ variant: "destructive" })}
              disabled={deleteProject.isPending}
              onClick={() => void confirmDelete()}
            >
              {deleteProject.isPending ? "Deleting..." : "Delete Project"}
            </button>
          </AlertDialogFooter>
        </AlertDialogContent>
      </AlertDialog>
    </div>
  );
}
