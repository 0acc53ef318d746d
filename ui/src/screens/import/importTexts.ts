// The import wizard's vocabularies and the texts it builds from the server's answers.

import type { ImportApplied } from "../../client/records";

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

// "Applied: {nodes part}, {mappings part}".
export function applySummary(result: ImportApplied): string {
  const parts: string[] = [];
  if (result.nodes_created > 0) parts.push(`${result.nodes_created} created`);
  if (result.nodes_updated > 0) parts.push(`${result.nodes_updated} updated`);
  if (result.nodes_deleted > 0) parts.push(`${result.nodes_deleted} removed`);
  const nodes = parts.length > 0 ? parts.join(", ") : "no changes";
  const mappings =
    result.mappings_deleted > 0
      ? `${result.mappings_created} mappings created, ${result.mappings_deleted} removed`
      : `${result.mappings_created} mappings created`;
  return `Applied: ${nodes}, ${mappings}`;
}

// The first three reasons, and "; …" when there are more.
export function skippedDescription(reasons: string[]): string {
  return reasons.slice(0, 3).join("; ") + (reasons.length > 3 ? "; …" : "");
}

export function bulkFailureText(failed: number, total: number): string {
  return `${failed} of ${total} ${total === 1 ? "item" : "items"} couldn't be updated. Please retry.`;
}
