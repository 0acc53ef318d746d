// The Dashboard's last row: the project's five most recent changes as a person reads them, and
// the workspace the project belongs to with its linked projects and first rules.

import type { VersionEvent, WorkspaceContextNode } from "../../client/records";
import { Badge, Card, CardContent, CardDescription, CardHeader, CardTitle } from "../../widgets/basics";
import { formatDateTime } from "../../widgets/format";
import { activityText } from "../../widgets/activityText";

export function ActivityCards({
  recent,
  nameOf,
  workspaceId,
  workspaceName,
  linkCount,
  workspaceNodes,
}: {
  recent: VersionEvent[];
  nameOf: (type: string, id: string) => string | null;
  workspaceId: string | null;
  workspaceName: string | null;
  linkCount: number;
  workspaceNodes: WorkspaceContextNode[];
}) {
  const workspaceRules = workspaceNodes.slice(0, 3);
  return (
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
              <span>{linkCount}</span>
            </div>
            {workspaceRules.length > 0 && (
              <div>
                <p className="text-xs font-semibold">Workspace Rules ({workspaceNodes.length})</p>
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
  );
}
