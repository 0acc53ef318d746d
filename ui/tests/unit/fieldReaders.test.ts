// @vitest-environment node
import { describe, expect, it } from "vitest";
import {
  mergeRuleItems,
  parseJsonArray,
  parseRuleItems,
  parseStringList,
  parseTechStack,
  ruleItemDisplay,
  ruleItemTexts,
  scanContentPreview,
  serializeRuleItems,
  stackEntryLabel,
  type RuleItem,
} from "../../src/shared/fieldReaders";

const X = { text: "no eval", level: "block" };
const s = (value: string): RuleItem => ({ kind: "string", value });
const o = (value: unknown): RuleItem => ({ kind: "object", value, display: ruleItemDisplay(value) });

describe("parseJsonArray and parseStringList", () => {
  it.each([
    ["missing", undefined, []],
    ["null", null, []],
    ["empty text", "", []],
    ["empty object", "{}", []],
    ["not JSON", "tech: react", []],
    ["unclosed array", '["a", 1', []],
    ["a JSON text that is a string", '"[1]"', []],
    ["array of a number and a text", '[1,"x"]', [1, "x"]],
  ])("%s", (_name, text, expected) => {
    expect(parseJsonArray(text as string | null | undefined)).toEqual(expected);
  });

  it("keeps only the strings of a mixed list", () => {
    expect(parseStringList('["a", 2, {"b":1}, null, "c"]')).toEqual(["a", "c"]);
    expect(parseStringList("nonsense")).toEqual([]);
  });
});

describe("parseTechStack", () => {
  const cargo = { language: "Rust", lockfile: null, source: "Cargo.toml" };
  it.each([
    ["missing", undefined, []],
    ["empty object", "{}", []],
    ["not JSON", "tech: react", []],
    ["a list keeps its objects", JSON.stringify([cargo, 3, "x"]), [cargo]],
    ["an earlier import's object form lists its detected entries", JSON.stringify({ detected: [cargo] }), [cargo]],
    [
      "the user's categories beside them are kept as their own entries",
      JSON.stringify({ detected: [cargo], language: { choice: "Rust", version: "1.80", rationale: "speed" } }),
      [{ manual: true, language: "language", name: "Rust", version: "1.80", rationale: "speed" }, cargo],
    ],
    ["a category written as text", '{"frontend":"React"}', [{ manual: true, language: "frontend", name: "React" }]],
  ])("%s", (_name, text, expected) => {
    expect(parseTechStack(text as string | undefined)).toEqual(expected);
  });
});

describe("rule items", () => {
  it.each([
    ["empty text falls through to constraint", { text: "", constraint: "keep it" }, "keep it"],
    ["blank description skipped for pattern", { description: "   ", pattern: "*.ts" }, "*.ts"],
    ["text comes first", { pattern: "p", text: "t" }, "t"],
    ["non-string members are skipped", { text: 3, constraint: "c" }, "c"],
    ["none of the four members", { level: "block" }, '{"level":"block"}'],
    ["an array", ["a", 1], '["a",1]'],
    ["a number", 5, "5"],
  ])("ruleItemDisplay: %s", (_name, value, expected) => {
    expect(ruleItemDisplay(value)).toBe(expected);
  });

  it("parses strings and objects, and never throws on bad text", () => {
    expect(parseRuleItems(JSON.stringify(["a", X]))).toEqual([s("a"), o(X)]);
    expect(parseRuleItems("{")).toEqual([]);
    expect(ruleItemTexts(JSON.stringify(["a", X, { level: 1 }]))).toEqual(["a", "no eval", '{"level":1}']);
  });

  it.each([
    ["fewer edits drop trailing strings", ["c"], [s("c"), o(X)]],
    ["more edits are appended", ["c", "d", "e"], [s("c"), o(X), s("d"), s("e")]],
    ["no edits keep only objects", [], [o(X)]],
  ])("mergeRuleItems: %s", (_name, edited, expected) => {
    expect(mergeRuleItems([s("a"), o(X), s("b")], edited)).toEqual(expected);
  });

  it("serializes trimmed strings, drops blank ones and keeps objects as they are", () => {
    const text = serializeRuleItems([s("  a "), s("  "), o(X)]);
    expect(JSON.parse(text)).toEqual(["a", X]);
    // Round trip: an edit never loses an enforced rule.
    const items = parseRuleItems(text);
    expect(JSON.parse(serializeRuleItems(mergeRuleItems(items, [])))).toEqual([X]);
  });
});

describe("stackEntryLabel", () => {
  it.each([
    ["profile and library", { framework_profile: { name: "next", ui_library: "tailwind" } }, "Next + Tailwind"],
    ["profile alone", { framework_profile: { name: "django", ui_library: null }, language: "python" }, "Django"],
    ["language", { language: "Rust", source: "Cargo.toml" }, "Rust"],
    ["package.json at the root", { source: "package.json" }, "Node.js"],
    ["package.json in a sub-folder", { source: "web/app/package.json" }, "Node.js"],
    ["nothing known", { source: "requirements.txt" }, "Package"],
    ["missing entry", null, "Package"],
  ])("%s", (_name, entry, expected) => {
    expect(stackEntryLabel(entry)).toBe(expected);
  });
});

describe("scanContentPreview", () => {
  it.each([
    ["empty", "", "(no content)"],
    ["not JSON", "plain words", "plain words"],
    ["a JSON array", "[1,2]", "[1,2]"],
    ["preview first", '{"preview":"P","content":"C"}', "P"],
    ["content with orm", '{"content":"model User","orm":"prisma"}', "[prisma] model User"],
    ["content without orm", '{"content":"C","orm":3}', "C"],
    ["tree", '{"preview":"","tree":"src/\\n  a.ts"}', "src/\n  a.ts"],
    ["raw with file", '{"raw":"body","file":"a.md"}', "a.md\nbody"],
    ["name, language and deps", '{"name":"web","language":"TypeScript","dependencies":{"a":"1","b":"2"}}', "web (TypeScript) — 2 deps"],
    ["name with no deps", '{"name":"web","language":"","dependencies":{}}', "web"],
    ["anything else", '{"a":1}', '{\n  "a": 1\n}'],
  ])("%s", (_name, content, expected) => {
    expect(scanContentPreview(content)).toBe(expected);
  });
});
