// Hook Editor
export function HookEditor() {
  return <p className="p-6 text-sm text-muted-foreground">Hook Editor</p>;
}
