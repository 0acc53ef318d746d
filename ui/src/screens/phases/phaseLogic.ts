// Pure rules of the phase planner and its dependency graph: reading the stored glob and
// dependency texts, the renumbering a drop calls for, and the graph's edges.

import type { Phase } from "../../client/records";

// A blank text is no globs; a JSON array of strings is that list; anything else is an empty list
// that the editor flags, so a save replaces the unreadable value instead of mixing with it.
export function parseGlobs(raw: string): { globs: string[]; malformed: boolean } {
  if (raw.trim() === "") return { globs: [], malformed: false };
  try {
    const parsed: unknown = JSON.parse(raw);
    if (Array.isArray(parsed) && parsed.every((item) => typeof item === "string")) return { globs: parsed, malformed: false };
  } catch {
    // falls through to the flagged empty list
  }
  return { globs: [], malformed: true };
}

// Moves the dragged phase to the target's position. Null when the drop changes nothing.
export function reorderPhases<T extends { id: string }>(order: readonly T[], activeId: string, overId: string | null): T[] | null {
  if (!overId || activeId === overId) return null;
  const from = order.findIndex((phase) => phase.id === activeId);
  const to = order.findIndex((phase) => phase.id === overId);
  if (from < 0 || to < 0) return null;
  const next = order.slice();
  const [moved] = next.splice(from, 1);
  next.splice(to, 0, moved);
  return next;
}

// One update per phase whose number is not its new position counted from 1: the result is
// numbered 1..n without gaps, and phases already in place are left alone.
export function renumbering(order: readonly Phase[]): { id: string; phase_order: number }[] {
  const updates: { id: string; phase_order: number }[] = [];
  order.forEach((phase, index) => {
    if (phase.phase_order !== index + 1) updates.push({ id: phase.id, phase_order: index + 1 });
  });
  return updates;
}

export const idSequence = (phases: readonly { id: string }[] | undefined): string => (phases ?? []).map((p) => p.id).join(",");

// Dependencies as stored: a JSON array's strings, otherwise comma-separated pieces.
export function parsePhaseDependencies(raw: string): string[] {
  if (raw.trim() === "") return [];
  try {
    const parsed: unknown = JSON.parse(raw);
    if (Array.isArray(parsed)) return parsed.filter((item): item is string => typeof item === "string");
  } catch {
    // not JSON: read as a comma-separated list
  }
  return raw
    .split(",")
    .map((piece) => piece.trim())
    .filter((piece) => piece !== "");
}

export interface PhaseEdge {
  id: string;
  source: string;
  target: string;
}

// An edge from each phase depended on to its dependent; entries naming no listed phase (names,
// ids of deleted phases) draw nothing.
export function buildPhaseEdges(phases: readonly Phase[]): PhaseEdge[] {
  const known = new Set(phases.map((phase) => phase.id));
  const edges: PhaseEdge[] = [];
  for (const phase of phases) {
    for (const dependency of parsePhaseDependencies(phase.dependencies)) {
      const id = `e-${dependency}-${phase.id}`;
      // A dependency listed twice is one arrow (the canvas needs unique edge ids).
      if (known.has(dependency) && !edges.some((edge) => edge.id === id)) edges.push({ id, source: dependency, target: phase.id });
    }
  }
  return edges;
}
