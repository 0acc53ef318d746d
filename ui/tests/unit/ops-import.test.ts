import { describe, expect, it } from "vitest";
import { applySummary, bulkFailureText, skippedDescription } from "../../src/screens/import/importTexts";
import { readPayload } from "../../src/screens/settings/EnforcementReview";
import { readImportApplied } from "../../src/client/records";

describe("the apply summary", () => {
  it.each([
    [{ nodes_created: 2, nodes_updated: 0, nodes_deleted: 0, mappings_created: 3, mappings_deleted: 1 }, "Applied: 2 created, 3 mappings created, 1 removed"],
    [{ nodes_created: 0, nodes_updated: 0, nodes_deleted: 0, mappings_created: 0, mappings_deleted: 0 }, "Applied: no changes, 0 mappings created"],
    [{ nodes_created: 1, nodes_updated: 4, nodes_deleted: 2, mappings_created: 5 }, "Applied: 1 created, 4 updated, 2 removed, 5 mappings created"],
  ])("%j reads %s", (result, expected) => {
    expect(applySummary(readImportApplied(result))).toBe(expected);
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
