// @vitest-environment node
// The import wizard's flow: where each move leads from where it is made.
import { describe, expect, it } from "vitest";
import { importFlowReducer, startImportFlow, type ImportFlow, type ImportMove } from "../../src/screens/import/importFlow";
import { GUIDED_CATEGORIES } from "../../src/screens/import/importTexts";

const LAST = GUIDED_CATEGORIES.length - 1;
const run = (from: ImportFlow, moves: ImportMove[]) => moves.reduce(importFlowReducer, from);
const at = (fields: Partial<ImportFlow>): ImportFlow => ({ ...startImportFlow(null), ...fields });

describe("the import wizard's flow", () => {
  it("starts on the connect step, or on the gaps of a scan handed over", () => {
    expect(startImportFlow(null)).toEqual({ step: "connect", scanId: null, mode: null, categoryIndex: 0, appliedText: null });
    expect(startImportFlow("s1")).toEqual({ step: "gaps", scanId: "s1", mode: null, categoryIndex: 0, appliedText: null });
  });

  it.each<[string, ImportFlow, ImportMove[], Partial<ImportFlow>]>([
    ["a scan with items goes to its gaps", at({}), [{ type: "scan-started" }, { type: "scan-finished", scanId: "s1", itemsCount: 3 }], { step: "gaps", scanId: "s1" }],
    ["a scan that found nothing stays on connect with its id", at({}), [{ type: "scan-started" }, { type: "scan-finished", scanId: "s1", itemsCount: 0 }], { step: "connect", scanId: "s1" }],
    ["a failed scan returns to connect", at({ step: "scanning" }), [{ type: "scan-failed" }], { step: "connect", scanId: null }],
    ["a re-scan forgets the review mode chosen before", at({ step: "connect", scanId: "s1", mode: "guided" }), [{ type: "scan-finished", scanId: "s2", itemsCount: 1 }], { step: "gaps", scanId: "s2", mode: null }],
    ["a resumed scan opens its gaps afresh", at({ step: "review", scanId: "s1", mode: "developer" }), [{ type: "resume", scanId: "s2" }], { step: "gaps", scanId: "s2", mode: null }],
    ["choosing the guided review starts at its first category", at({ step: "review-mode", scanId: "s1", categoryIndex: 4 }), [{ type: "mode-chosen", mode: "guided" }], { step: "review", mode: "guided", categoryIndex: 0 }],
    ["the categories stop at the first", at({ step: "review", mode: "guided" }), [{ type: "category-back" }], { categoryIndex: 0 }],
    ["the categories stop at the last", at({ step: "review", mode: "guided", categoryIndex: LAST - 1 }), [{ type: "category-next" }, { type: "category-next" }], { categoryIndex: LAST }],
    ["a failed apply returns to the category the user left", at({ step: "review", scanId: "s1", mode: "guided", categoryIndex: LAST }), [{ type: "apply-started" }, { type: "apply-failed" }], { step: "review", mode: "guided", categoryIndex: LAST }],
    ["an apply ends on done with what it did", at({ step: "review", scanId: "s1", mode: "developer" }), [{ type: "apply-started" }, { type: "applied", text: "Applied 2 accepted items: 2 nodes created." }], { step: "done", appliedText: "Applied 2 accepted items: 2 nodes created." }],
  ])("%s", (_name, from, moves, expected) => {
    expect(run(from, moves)).toMatchObject(expected);
  });

  it("going on from the gaps (analysed or skipped) leads to the choice of review mode", () => {
    expect(run(startImportFlow("s1"), [{ type: "review-mode" }])).toEqual({ ...startImportFlow("s1"), step: "review-mode" });
  });
});
