// Version History
export function VersionHistory() {
  return <p className="p-6 text-sm text-muted-foreground">Version History</p>;
}
