// Until the dashboard arrives: the project list and the stored project, read through the client layer.
import { useQuery } from "@tanstack/react-query";
import { queries } from "../../client/queries";
import { useProjectStore } from "../../stores/stores";
import { Card, CardContent, CardHeader, CardTitle, Skeleton } from "../../widgets/basics";
import { QueryErrorState } from "../../widgets/states";

export function DashboardPanel() {
  const projectId = useProjectStore((state) => state.projectId);
  const projects = useQuery(queries.projects());
  const project = useQuery({ ...queries.project(projectId), retry: false });

  return (
    <div className="mx-auto flex max-w-2xl flex-col gap-4 p-8">
      <h1 className="text-2xl font-bold">Quorvane</h1>
      <Card>
        <CardHeader>
          <CardTitle>Projects</CardTitle>
        </CardHeader>
        <CardContent>
          {projects.isPending && <Skeleton className="h-6 w-full" />}
          {projects.isError && <QueryErrorState onRetry={() => void projects.refetch()} />}
          {projects.data && projects.data.length === 0 && <p className="text-sm text-muted-foreground">No projects yet</p>}
          {projects.data && projects.data.length > 0 && (
            <ul data-testid="project-list" className="text-sm">
              {projects.data.map((row) => (
                <li key={row.id}>{String(row.name ?? row.id)}</li>
              ))}
            </ul>
          )}
        </CardContent>
      </Card>
      {projectId && (
        <Card>
          <CardHeader>
            <CardTitle>Selected project</CardTitle>
          </CardHeader>
          <CardContent>
            {project.data && <p data-testid="selected-project">{String(project.data.name ?? project.data.id)}</p>}
            {project.isError && <QueryErrorState message={project.error.message} />}
          </CardContent>
        </Card>
      )}
    </div>
  );
}
