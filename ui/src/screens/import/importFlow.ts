// Where the import wizard is, as one state with named moves: the step shown, the scan under
// review, the review's mode and, in a guided review, its category (kept while the accepted items
// are applied, so a failed apply returns to the category the user left), and what the apply did.
// What only one step uses (the gaps chosen for deep analysis, the open folder chooser) is that
// step's own.

import { GUIDED_CATEGORIES } from "./importTexts";

export type ImportStep = "connect" | "scanning" | "gaps" | "review-mode" | "review" | "applying" | "done";
export type ReviewMode = "developer" | "guided";

export interface ImportFlow {
  step: ImportStep;
  scanId: string | null;
  mode: ReviewMode | null;
  categoryIndex: number;
  appliedText: string | null;
}

export type ImportMove =
  // A scan to review came from elsewhere: the new-project dialog's import, or the server's review in progress.
  | { type: "resume"; scanId: string }
  | { type: "scan-started" }
  // A scan that found nothing stays on the connect step with its id.
  | { type: "scan-finished"; scanId: string; itemsCount: number }
  | { type: "scan-failed" }
  | { type: "review-mode" }
  | { type: "mode-chosen"; mode: ReviewMode }
  | { type: "category-back" }
  | { type: "category-next" }
  | { type: "apply-started" }
  | { type: "applied"; text: string }
  | { type: "apply-failed" };

// A scan handed over on opening goes straight to its gaps.
export function startImportFlow(scanId: string | null): ImportFlow {
  return { step: scanId ? "gaps" : "connect", scanId, mode: null, categoryIndex: 0, appliedText: null };
}

const LAST_CATEGORY = GUIDED_CATEGORIES.length - 1;

export function importFlowReducer(flow: ImportFlow, move: ImportMove): ImportFlow {
  switch (move.type) {
    case "resume":
      return { ...flow, scanId: move.scanId, mode: null, step: "gaps" };
    case "scan-started":
      return { ...flow, step: "scanning" };
    case "scan-finished":
      return move.itemsCount === 0
        ? { ...flow, scanId: move.scanId, step: "connect" }
        : { ...flow, scanId: move.scanId, mode: null, step: "gaps" };
    case "scan-failed":
      return { ...flow, step: "connect" };
    case "review-mode":
      return { ...flow, step: "review-mode" };
    case "mode-chosen":
      return { ...flow, mode: move.mode, categoryIndex: 0, step: "review" };
    case "category-back":
      return { ...flow, categoryIndex: Math.max(0, flow.categoryIndex - 1) };
    case "category-next":
      return { ...flow, categoryIndex: Math.min(LAST_CATEGORY, flow.categoryIndex + 1) };
    case "apply-started":
      return { ...flow, step: "applying" };
    case "applied":
      return { ...flow, appliedText: move.text, step: "done" };
    case "apply-failed":
      return { ...flow, step: "review" };
  }
}
