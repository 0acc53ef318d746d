// Decision Log
export function DecisionLog() {
  return <p className="p-6 text-sm text-muted-foreground">Decision Log</p>;
}
