// Search
export function SearchPanel() {
  return <p className="p-6 text-sm text-muted-foreground">Search</p>;
}
