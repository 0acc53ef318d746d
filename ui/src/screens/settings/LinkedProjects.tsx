// The Linked Projects card: this project's links within its workspace, each with its direction,
// its author and a coupling level that is changed or removed in place.

import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { Link2, Trash2 } from "lucide-react";
import { failureText } from "../../client/logger";
import { queries } from "../../client/queries";
import { useWorkspaceStore } from "../../stores/stores";
import { Badge, Card, CardContent, CardDescription, CardHeader, CardTitle } from "../../widgets/basics";
import { Button } from "../../widgets/button";
import { CompactSelect } from "../../widgets/compactSelect";
import { showToast } from "../../widgets/toast";
import { mutations } from "./mutations";

const COUPLING_LEVELS = ["awareness", "dependency", "read", "governance"];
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

export function LinkedProjectsCard({ projectId }: { projectId: string }) {
  return (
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
  );
}
