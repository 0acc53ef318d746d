// The import wizard's vocabularies and the texts it builds from the server's answers.

import type { ImportApplied } from "./records";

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

const plural = (count: number, one: string, many = `${one}s`) => `${count} ${count === 1 ? one : many}`;

// What an apply did, told against what the user accepted: an accepted tech-stack item updates the
// project's stack rather than making a node, so the node count alone would not add up.
// "Applied 3 accepted items: 2 nodes created, the tech stack updated from 1 manifest, 1 file mapping created."
export function applySummary(result: ImportApplied, accepted: readonly { category: string }[]): string {
  const parts: string[] = [];
  if (result.nodes_created > 0) parts.push(`${plural(result.nodes_created, "node")} created`);
  if (result.nodes_updated > 0) parts.push(`${plural(result.nodes_updated, "node")} updated`);
  if (result.nodes_deleted > 0) parts.push(`${plural(result.nodes_deleted, "node")} removed`);
  const stack = accepted.filter((item) => item.category === "tech_stack").length;
  if (stack > 0) parts.push(`the tech stack updated from ${plural(stack, "manifest")}`);
  if (result.edges_created > 0) parts.push(`${plural(result.edges_created, "relationship")} added`);
  if (result.mappings_created > 0) parts.push(`${plural(result.mappings_created, "file mapping")} created`);
  if (result.mappings_deleted > 0) parts.push(`${plural(result.mappings_deleted, "file mapping")} removed`);
  const head = `Applied ${plural(accepted.length, "accepted item")}`;
  return parts.length > 0 ? `${head}: ${parts.join(", ")}.` : `${head}: nothing in the knowledge graph changed.`;
}

const EXTRA_CATEGORY_LABELS: Record<string, string> = { relationship: "Relationship", orphaned: "Removed from the repository" };

// The label a person reads for a scan category id ("tech_stack" → "Tech Stack").
export function categoryLabel(id: string): string {
  const known = GUIDED_CATEGORIES.find((category) => category.id === id)?.label ?? EXTRA_CATEGORY_LABELS[id];
  if (known) return known;
  const words = id.replace(/[_-]+/g, " ").trim();
  return words ? words.charAt(0).toUpperCase() + words.slice(1) : "Other";
}

// Why "Apply to Knowledge Graph" cannot be pressed yet, or null when it can.
export function applyBlockedReason(pending: number, total: number, saving: boolean): string | null {
  if (saving) return "Saving your decisions…";
  if (total === 0) return "There is nothing to apply: the scan found no items.";
  if (pending > 0) return `${plural(pending, "item")} still ${pending === 1 ? "needs" : "need"} a decision. Accept or reject ${pending === 1 ? "it" : "them"} to apply.`;
  return null;
}

// The first three reasons, and "; …" when there are more.
export function skippedDescription(reasons: string[]): string {
  return reasons.slice(0, 3).join("; ") + (reasons.length > 3 ? "; …" : "");
}

export function bulkFailureText(failed: number, total: number): string {
  return `${failed} of ${total} ${total === 1 ? "item" : "items"} couldn't be updated. Please retry.`;
}
