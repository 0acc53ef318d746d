// Project Settings
export function ProjectSettings() {
  return <p className="p-6 text-sm text-muted-foreground">Project Settings</p>;
}
