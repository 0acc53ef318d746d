// The settings page's cards about the project as it stands: its name and goal, its repository
// connection, its workspace, the report setting, its isolation and the diagnostic log export.

import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { Download } from "lucide-react";
import { invokeCommand } from "../../client/bridge";
import { failureText, logger } from "../../client/logger";
import { queries } from "../../client/queries";
import type { RepoConnection } from "../../client/records";
import type { PanelId } from "../../stores/stores";
import { Badge, Card, CardContent, CardDescription, CardHeader, CardTitle, Checkbox, Label } from "../../widgets/basics";
import { Button } from "../../widgets/button";
import { formatDateTime } from "../../widgets/format";
import { showToast } from "../../widgets/toast";
import { mutations } from "./mutations";
import { NameField } from "./NameField";

// What an exported bundle really holds: the application's log files, which name project ids,
// file paths and error texts, and a small system description.
export const DIAGNOSTICS_TEXT =
  "Export application logs for troubleshooting. The ZIP holds the application's log files and basic system information (app version, OS, architecture). Log lines include project ids, file paths and error messages: review the bundle before sharing it.";
export function GeneralCard({ projectId, goal }: { projectId: string; goal: string }) {
  return (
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
  );
}

export function RepositoryCard({ repo, setActivePanel }: { repo: RepoConnection | null; setActivePanel: (panel: PanelId) => void }) {
  return (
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
  );
}

export function WorkspaceCard({ workspaceName }: { workspaceName: string | null }) {
  return (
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
  );
}

export function ReportsCard({ projectId }: { projectId: string }) {
  const qc = useQueryClient();
  const settingsQuery = useQuery(queries.projectSettings(projectId));
  const updateSettings = useMutation(mutations(qc).updateProjectSettings);
  return (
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
  );
}

export function IsolationCard() {
  return (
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
  );
}

export function DiagnosticsCard() {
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

  return (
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
  );
}
