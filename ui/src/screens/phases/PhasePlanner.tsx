// Phase Planner
export function PhasePlanner() {
  return <p className="p-6 text-sm text-muted-foreground">Phase Planner</p>;
}
