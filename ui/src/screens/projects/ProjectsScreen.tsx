// Projects
export function ProjectsScreen({ onNewProject }: { onNewProject: () => void }) {
  void onNewProject;
  return <p className="p-6 text-sm text-muted-foreground">Projects</p>;
}
