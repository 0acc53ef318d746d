// Spec Editor
export function SpecPanel() {
  return <p className="p-6 text-sm text-muted-foreground">Spec Editor</p>;
}
