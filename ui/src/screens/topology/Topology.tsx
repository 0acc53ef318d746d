// Topology
export function Topology() {
  return <p className="p-6 text-sm text-muted-foreground">Topology</p>;
}
