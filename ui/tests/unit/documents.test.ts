// @vitest-environment node
import { describe, expect, it } from "vitest";
import { mergeRuleItems, parseRuleItems } from "../../src/shared/fieldReaders";
import { specSaveBody, specTexts, serializeTechStack, stackTags, type SpecFormState } from "../../src/screens/spec/specForm";
import { appendDraft, applyToolbarAction, stepFontSize, type ToolbarAction } from "../../src/screens/spec/markdownToolbar";
import { parseFontSize } from "../../src/stores/storageKeys";
import { INITIAL_CLASSIFICATIONS, INITIAL_USER_ACTION, changeReasons, emptyDriftText, toggleClassification } from "../../src/screens/history/historyModel";
import { groupNodes, scopeNameFromGlob, scopeSuggestions } from "../../src/screens/context/contextModel";
import { readContextNode, readProject } from "../../src/client/records";
import { readFileMapping } from "../../src/screens/context/records";
import { readChangeEvent } from "../../src/screens/history/records";

const RULE = { text: "no eval", pattern: "eval\\(" };
const ADDED = { constraint: "no console", pattern: "console" };

function form(overrides: Partial<SpecFormState> = {}): SpecFormState {
  return {
    description: "<p>Desc</p>",
    goal: "Goal",
    techStack: [{ name: "react", source: "package.json" }],
    constraints: parseRuleItems(JSON.stringify(["a", RULE, "b"])),
    nonGoals: parseRuleItems(JSON.stringify(["x", { hidden: true }])),
    ...overrides,
  };
}

const edit = mergeRuleItems;

describe("the spec save body", () => {
  const baseline = specTexts(form());

  it.each<[string, Partial<SpecFormState>, Record<string, string>]>([
    ["nothing changed sends nothing", {}, {}],
    ["a goal edit sends only the trimmed goal", { goal: "  New goal " }, { goal_statement: "New goal" }],
    ["blank around an unchanged goal is no change", { goal: "Goal " }, {}],
    ["a description edit sends only the description", { description: "<p>Other</p>" }, { description: "<p>Other</p>" }],
    [
      "a blank hand-added tech entry is dropped, so adding one changes nothing",
      { techStack: [{ name: "react", source: "package.json" }, { name: "  ", manual: true }] },
      {},
    ],
    [
      "a hand-added tech entry keeps its blanks and keys",
      { techStack: [{ name: "react", source: "package.json" }, { name: " Lambda ", manual: true, language: "infra" }] },
      { tech_stack: JSON.stringify([{ name: "react", source: "package.json" }, { name: " Lambda ", manual: true, language: "infra" }]) },
    ],
  ])("%s", (_name, overrides, expected) => {
    expect(specSaveBody(baseline, form(overrides), null).body).toEqual(expected);
  });

  it("an edited constraint list keeps its enforced entry in place", () => {
    const current = form();
    current.constraints = edit(current.constraints, ["a", "c", "d"]);
    const fresh = readProject({ constraints: JSON.stringify(["a", RULE, "b"]) });
    const planned = specSaveBody(baseline, current, fresh);
    expect(Object.keys(planned.body)).toEqual(["constraints"]);
    expect(JSON.parse(planned.body.constraints!)).toEqual(["a", RULE, "c", "d"]);
  });

  it("enforced entries written after the form was filled are kept, and the form takes them", () => {
    const current = form();
    current.constraints = edit(current.constraints, ["c", " d ", ""]);
    const fresh = readProject({ constraints: JSON.stringify(["a", RULE, "b", ADDED]) });
    const planned = specSaveBody(baseline, current, fresh);
    expect(JSON.parse(planned.body.constraints!)).toEqual(["c", RULE, "d", ADDED]);
    expect(planned.constraints.filter((item) => item.kind === "object")).toHaveLength(2);
  });

  it("hidden non-goals stay, and a non-goal list left alone is not sent", () => {
    const current = form();
    current.nonGoals = edit(current.nonGoals, ["x", "y"]);
    const planned = specSaveBody(baseline, current, readProject({ non_goals: JSON.stringify(["x", { hidden: true }]) }));
    expect(planned.body).toEqual({ non_goals: JSON.stringify(["x", { hidden: true }, "y"]) });
  });

  it("an unreadable stored tech stack is not replaced unless edited", () => {
    const fromRecord = form({ techStack: [] });
    const before = specTexts(fromRecord);
    expect(specSaveBody(before, form({ techStack: [] }), null).body).toEqual({});
    expect(serializeTechStack([{ name: "", manual: true }, { language: "rust" }])).toBe(JSON.stringify([{ language: "rust" }]));
  });

  it("tags come from the classified groups in order, at most eight", () => {
    const entry = { classified: { web: ["a", "", "b"], other: "skip", db: ["c", "d", "e", "f", "g", "h", "i"] } };
    expect(stackTags(entry)).toEqual(["a", "b", "c", "d", "e", "f", "g", "h"]);
    expect(stackTags({})).toEqual([]);
  });
});

describe("the architecture toolbar", () => {
  it.each<[ToolbarAction, string, string]>([
    ["Bold", "x", "**x**"],
    ["Bold", "", "****"],
    ["Italic", "x", "*x*"],
    ["Underline", "x", "<u>x</u>"],
    ["Heading 1", "a\nb", "# a\nb"],
    ["Heading 2", "a", "## a"],
    ["Heading 3", "a", "### a"],
    ["Bullet list", "a\nb", "- a\n- b"],
    ["Numbered list", "a\nb\nc", "1. a\n2. b\n3. c"],
    ["Quote", "a\nb", "> a\n> b"],
    ["Inline code", "x", "`x`"],
    ["Code block", "x", "```\nx\n```"],
    ["Link", "site", "[site](url)"],
  ])("%s on %j", (action, selected, expected) => {
    expect(applyToolbarAction(action, selected)).toBe(expected);
  });

  it("the font size steps by one within 8..32 and reads unusable stored values as 14", () => {
    expect([stepFontSize(32, 1), stepFontSize(8, -1), stepFontSize(14, 1), stepFontSize(14, -1)]).toEqual([32, 8, 15, 13]);
    expect(["40", "7", "abc", null, "20"].map(parseFontSize)).toEqual([14, 14, 14, 14, 20]);
  });

  it("a draft replaces a blank document and follows any other after an empty line", () => {
    expect(appendDraft("  \n ", "# Draft")).toBe("# Draft");
    expect(appendDraft("x", "# Draft")).toBe("x\n\n# Draft");
  });
});

describe("the context editor's scope suggestions and groups", () => {
  it.each<[string, string | null]>([
    ["src/auth/**", "auth"],
    ["crates/payments-core/src/lib.rs", "payments-core"],
    ["**/*.rs", null],
    ["src/**", null],
    ["api/v1.2", "api"],
    ["SRC-TAURI/Billing Area/**", "billing-area"],
    ["lib/__/**", null],
  ])("%s gives %s", (glob, expected) => {
    expect(scopeNameFromGlob(glob)).toBe(expected);
  });

  const node = (id: string, scope_level: string, type = "rule") => readContextNode({ id, name: id, scope_level, type });
  const mapping = (id: string, nodeId: string, glob: string) => readFileMapping({ id, context_node_id: nodeId, glob_pattern: glob });

  it("a project-level node takes the first of its globs that names an area; dismissed and scoped nodes get none", () => {
    const nodes = [node("a", "project"), node("b", "feature"), node("c", "project"), node("d", "project")];
    const mappings = [
      mapping("m1", "a", "src/**"),
      mapping("m2", "a", "src/billing/**"),
      mapping("m3", "a", "src/auth/**"),
      mapping("m4", "b", "src/x/**"),
      mapping("m5", "c", "src/c/**"),
      mapping("m6", "d", "**/*.ts"),
    ];
    const found = scopeSuggestions(nodes, mappings, new Set(["c"]));
    expect(found.map((s) => [s.node.id, s.glob, s.level, s.scopeName])).toEqual([["a", "src/billing/**", "feature", "billing"]]);
  });

  it("groups follow project, domain, feature and the type filter", () => {
    const nodes = [node("f", "feature"), node("p", "project", "spec"), node("d", "domain"), node("p2", "project")];
    expect(groupNodes(nodes, "all").map((g) => [g.level, g.nodes.map((n) => n.id)])).toEqual([
      ["project", ["p", "p2"]],
      ["domain", ["d"]],
      ["feature", ["f"]],
    ]);
    expect(groupNodes(nodes, "spec").map((g) => g.level)).toEqual(["project"]);
    expect(groupNodes(nodes, "standard")).toEqual([]);
  });
});

describe("the drift log's filters and reasons", () => {
  it("opens on every classification's changes that wait for review", () => {
    expect(INITIAL_CLASSIFICATIONS).toEqual(["drift", "unknown", "growth", "expected"]);
    expect(INITIAL_USER_ACTION).toBe("pending");
  });

  it.each<[number | undefined, boolean, string]>([
    [0, true, "Nothing waits for review."],
    [1, false, "No change events match the current filters; 1 change waits for review."],
    [3, false, "No change events match the current filters; 3 changes wait for review."],
    [undefined, false, "No change events match the current filters."],
  ])("an empty list with %s pending says clear=%s: %s", (pending, clear, text) => {
    expect(emptyDriftText(pending)).toEqual({ clear, text });
  });

  it("classification toggles append, remove, and never empty the list", () => {
    let active = ["drift", "unknown"];
    active = toggleClassification(active, "expected");
    expect(active).toEqual(["drift", "unknown", "expected"]);
    active = toggleClassification(active, "drift");
    expect(active).toEqual(["unknown", "expected"]);
    expect(toggleClassification(["unknown"], "unknown")).toEqual(["unknown"]);
  });

  it.each<[unknown, string[]]>([
    ["not json", []],
    [JSON.stringify(["a", 3, "b"]), ["a", "b"]],
    [JSON.stringify({ a: 1 }), []],
    [null, []],
  ])("reasons of %j", (stored, expected) => {
    expect(changeReasons(readChangeEvent({ classification_reasons: stored }).classification_reasons)).toEqual(expected);
  });
});
