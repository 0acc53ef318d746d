// Pure rules of the decision log: reading a decision's forbidden dependencies, the count its
// card shows, the filter, and the body of a new decision.

import type { DecisionWrite } from "../../client/endpoints";
import type { Decision } from "../../client/records";

// The editor's reading: blank is none, a JSON array of strings is that list, anything else an
// empty list flagged as unreadable (a save then replaces it).
export function parseForbids(raw: string): { list: string[]; malformed: boolean } {
  if (raw.trim() === "") return { list: [], malformed: false };
  try {
    const parsed: unknown = JSON.parse(raw);
    if (Array.isArray(parsed) && parsed.every((item) => typeof item === "string")) return { list: parsed, malformed: false };
  } catch {
    // flagged below
  }
  return { list: [], malformed: true };
}

// The card's looser count: any JSON array's length.
export function forbidsCount(raw: string): number {
  try {
    const parsed: unknown = JSON.parse(raw);
    return Array.isArray(parsed) ? parsed.length : 0;
  } catch {
    return 0;
  }
}

// The filter is not trimmed: a space typed is part of what is looked for.
export function matchesFilter(decision: Decision, filter: string): boolean {
  if (filter === "") return true;
  const needle = filter.toLowerCase();
  return [decision.decision, decision.rationale, decision.agent_name ?? ""].some((value) => value.toLowerCase().includes(needle));
}

export interface DecisionForm {
  decision: string;
  rationale: string;
  alternatives_considered: string;
  made_by: string;
  agent_name: string;
}

export const EMPTY_DECISION_FORM: DecisionForm = { decision: "", rationale: "", alternatives_considered: "", made_by: "user", agent_name: "" };

export function newDecisionBody(projectId: string, form: DecisionForm): DecisionWrite {
  const body: DecisionWrite = { project_id: projectId, decision: form.decision, rationale: form.rationale };
  for (const name of ["alternatives_considered", "made_by", "agent_name"] as const) if (form[name] !== "") body[name] = form[name];
  return body;
}
