// The records of the settings screen's enforcement review, read from the local API's answers with
// the shared member readers (a missing or mistyped member reads as its default). A derivation's
// answer stays shared: the novicoder export derives too.

import { flag, number, object, text, textOrNull } from "../../client/records";

export interface EnforcementProposal {
  id: string;
  project_id: string;
  target_kind: string; // "constraint", "non_goal", "phase", "decision" or "spec_doc"
  target_ref: string;
  payload: string; // JSON object text
  enforceable: boolean;
  reason: string;
  status: string; // "pending", "accepted" or "rejected"
  source: string;
  created_at: string;
  item_text: string;
}

export function readEnforcementProposal(value: unknown): EnforcementProposal {
  const o = object(value);
  return {
    id: text(o, "id"),
    project_id: text(o, "project_id"),
    target_kind: text(o, "target_kind"),
    target_ref: text(o, "target_ref"),
    payload: text(o, "payload"),
    enforceable: flag(o, "enforceable"),
    reason: text(o, "reason"),
    status: text(o, "status"),
    source: text(o, "source"),
    created_at: text(o, "created_at"),
    item_text: text(o, "item_text"),
  };
}

export const COVERAGE_KINDS = ["constraints", "non_goals", "decisions", "phases", "spec_docs"] as const;
export type CoverageKind = (typeof COVERAGE_KINDS)[number];
export type EnforcementCoverage = Record<`${CoverageKind}_${"total" | "enforceable"}`, number>;

export function readEnforcementCoverage(value: unknown): EnforcementCoverage {
  const o = object(value);
  const coverage = {} as EnforcementCoverage;
  for (const kind of COVERAGE_KINDS) {
    coverage[`${kind}_total`] = number(o, `${kind}_total`);
    coverage[`${kind}_enforceable`] = number(o, `${kind}_enforceable`);
  }
  return coverage;
}

export interface ProposalAccepted {
  applied: boolean;
  note: string | null;
}

export function readProposalAccepted(value: unknown): ProposalAccepted {
  const o = object(value);
  return { applied: flag(o, "applied"), note: textOrNull(o, "note") };
}
