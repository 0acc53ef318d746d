// Context Editor
export function ContextEditor() {
  return <p className="p-6 text-sm text-muted-foreground">Context Editor</p>;
}
