// Pure rules of the search panel: where a hit leads, how hits are grouped and headed, and how
// long a snippet may be.

import type { SearchHit } from "./records";
import { shortenText } from "../../widgets/format";

export type { SearchHit };

export type SelectionField = "selectedPhaseId" | "selectedTaskId" | "selectedDecisionId";

export const SEARCH_TARGETS: Readonly<Record<string, { panel: string; select?: SelectionField }>> = {
  project: { panel: "spec-editor" },
  phase: { panel: "phase-planner", select: "selectedPhaseId" },
  task: { panel: "task-manager", select: "selectedTaskId" },
  decision: { panel: "decision-log", select: "selectedDecisionId" },
  hook: { panel: "hook-editor" },
  context_node: { panel: "context-editor" },
};

export const SNIPPET_LENGTH = 120;
export const SEARCH_DEBOUNCE_MS = 300;

// Groups in the order their type first occurs; hits inside a group in answer order.
export function groupHits(hits: readonly SearchHit[]): { type: string; hits: SearchHit[] }[] {
  const groups = new Map<string, SearchHit[]>();
  for (const hit of hits) {
    const group = groups.get(hit.entity_type);
    if (group) group.push(hit);
    else groups.set(hit.entity_type, [hit]);
  }
  return [...groups].map(([type, grouped]) => ({ type, hits: grouped }));
}

// "task" → "Tasks", "context_node" → "Context_nodes".
export function groupHeading(type: string): string {
  const plural = `${type}s`;
  return plural.charAt(0).toUpperCase() + plural.slice(1);
}

export const snippet = (content: string) => shortenText(content, SNIPPET_LENGTH);

// Appends a further page, leaving out hits already shown.
export function appendHits(shown: readonly SearchHit[], more: readonly SearchHit[]): SearchHit[] {
  const seen = new Set(shown.map((hit) => hit.entity_id));
  return [...shown, ...more.filter((hit) => !seen.has(hit.entity_id))];
}
