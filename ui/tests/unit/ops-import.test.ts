// @vitest-environment node
import { describe, expect, it } from "vitest";
import { applyBlockedReason, applySummary, bulkFailureText, categoryLabel, skippedDescription } from "../../src/screens/import/importTexts";
import { readPayload } from "../../src/screens/settings/EnforcementReview";
import { readImportApplied } from "../../src/screens/import/records";

describe("the apply summary", () => {
  const items = (...categories: string[]) => categories.map((category) => ({ category }));
  it.each([
    [
      { nodes_created: 2, nodes_updated: 0, nodes_deleted: 0, mappings_created: 1, mappings_deleted: 0 },
      items("doc", "schema", "tech_stack"),
      "Applied 3 accepted items: 2 nodes created, the tech stack updated from 1 manifest, 1 file mapping created.",
    ],
    [{ nodes_created: 0, nodes_updated: 0, nodes_deleted: 0, mappings_created: 0, mappings_deleted: 0 }, [], "Applied 0 accepted items: nothing in the knowledge graph changed."],
    [
      { nodes_created: 1, nodes_updated: 4, nodes_deleted: 2, edges_created: 1, mappings_created: 5, mappings_deleted: 1 },
      items("doc", "doc", "doc", "doc", "doc", "orphaned", "orphaned", "relationship"),
      "Applied 8 accepted items: 1 node created, 4 nodes updated, 2 nodes removed, 1 relationship added, 5 file mappings created, 1 file mapping removed.",
    ],
  ])("%j reads truthfully", (result, accepted, expected) => {
    expect(applySummary(readImportApplied(result), accepted)).toBe(expected);
  });

  it("labels categories for a person and says why Apply waits", () => {
    expect(["schema", "tech_stack", "orphaned", "new_kind"].map(categoryLabel)).toEqual(["Database Schema", "Tech Stack", "Removed from the repository", "New kind"]);
    expect(applyBlockedReason(2, 5, false)).toBe("2 items still need a decision. Accept or reject them to apply.");
    expect(applyBlockedReason(1, 5, false)).toBe("1 item still needs a decision. Accept or reject it to apply.");
    expect(applyBlockedReason(0, 0, false)).toBe("There is nothing to apply: the scan found no items.");
    expect(applyBlockedReason(0, 5, true)).toBe("Saving your decisions…");
    expect(applyBlockedReason(0, 5, false)).toBeNull();
  });

  it("lists at most three skipped reasons", () => {
    expect(skippedDescription(["a", "b", "c", "d", "e"])).toBe("a; b; c; …");
    expect(skippedDescription(["a", "b", "c"])).toBe("a; b; c");
  });

  it("names the failed share of a bulk change", () => {
    expect(bulkFailureText(1, 4)).toBe("1 of 4 items couldn't be updated. Please retry.");
    expect(bulkFailureText(1, 1)).toBe("1 of 1 item couldn't be updated. Please retry.");
  });
});

describe("enforcement payloads", () => {
  const NONE = { pattern: null, severity: null, globs: [], forbids: [] };
  it.each([
    ["", NONE],
    ["   ", NONE],
    ['{"pattern":"eval\\\\("}', { ...NONE, pattern: "eval\\(" }],
    ['{"pattern":3,"severity":"high","path_globs":["a/**",1],"governs_globs":["b/**"],"forbids":["x"]}', { pattern: null, severity: "high", globs: ["a/**"], forbids: ["x"] }],
    ['{"governs_globs":["b/**"]}', { ...NONE, globs: ["b/**"] }],
    ["[1,2]", null],
    ["null", null],
    ["{not json", null],
    ['"text"', null],
  ])("%j reads as %j", (text, expected) => {
    expect(readPayload(text)).toEqual(expected);
  });
});
