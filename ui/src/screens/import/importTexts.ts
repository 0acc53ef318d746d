// The import wizard's vocabularies and the texts it builds from the server's answers.

export const CHANGE_TYPE_BADGES: Record<string, { label: string; variant: "secondary" | "outline" | "destructive" }> = {
  updated: { label: "Updated", variant: "secondary" },
  unchanged: { label: "Unchanged", variant: "outline" },
  orphaned: { label: "Orphaned", variant: "destructive" },
};

export const GAP_LABELS: Record<string, string> = {
  architecture: "Architecture Inference",
  spec: "Spec Extraction",
  doc: "Doc Summarization",
  config: "Configuration Analysis",
};

export const GUIDED_CATEGORIES = [
  { id: "tech_stack", label: "Tech Stack" },
  { id: "config", label: "Configuration" },
  { id: "schema", label: "Database Schema" },
  { id: "doc", label: "Documentation" },
  { id: "architecture", label: "Architecture" },
  { id: "spec", label: "Specifications" },
  { id: "structure", label: "Project Structure" },
  { id: "route", label: "Routes & Endpoints" },
  { id: "environment", label: "Environment & Services" },
  { id: "entry_point", label: "Entry Points" },
] as const;

const count = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value : 0);

// "Applied: {nodes part}, {mappings part}".
export function applySummary(result: Record<string, unknown>): string {
  const parts: string[] = [];
  if (count(result.nodes_created) > 0) parts.push(`${count(result.nodes_created)} created`);
  if (count(result.nodes_updated) > 0) parts.push(`${count(result.nodes_updated)} updated`);
  if (count(result.nodes_deleted) > 0) parts.push(`${count(result.nodes_deleted)} removed`);
  const nodes = parts.length > 0 ? parts.join(", ") : "no changes";
  const mappings =
    count(result.mappings_deleted) > 0
      ? `${count(result.mappings_created)} mappings created, ${count(result.mappings_deleted)} removed`
      : `${count(result.mappings_created)} mappings created`;
  return `Applied: ${nodes}, ${mappings}`;
}

// The first three reasons, and "; …" when there are more.
export function skippedDescription(reasons: string[]): string {
  return reasons.slice(0, 3).join("; ") + (reasons.length > 3 ? "; …" : "");
}

export function bulkFailureText(failed: number, total: number): string {
  return `${failed} of ${total} ${total === 1 ? "item" : "items"} couldn't be updated. Please retry.`;
}
