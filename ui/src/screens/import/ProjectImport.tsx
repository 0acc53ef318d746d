// Import Project
export function ProjectImport() {
  return <p className="p-6 text-sm text-muted-foreground">Import Project</p>;
}
