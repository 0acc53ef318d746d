// @vitest-environment node
import { describe, expect, it } from "vitest";
import { AGENT_HOOK_GUIDANCE, guidanceFor, hookCapableAgent, fileInjects, injectAction, isCanonicalTrigger, isInjectCommand } from "../../src/screens/hooks/recipes";
import { agentHookLines, groupByTrigger } from "../../src/screens/hooks/HookList";
import { CLOSED_SHEET, sheetReducer, type SheetAction, type SheetState } from "../../src/screens/hooks/sheetState";
import { readHook } from "../../src/client/records";

const PROJECT = "0123456789abcdef0123456789abcdef";

describe("the context-injection action", () => {
  it.each([
    ["claude-code", "claude-code"],
    ["cursor", "cursor"],
    ["gemini", "gemini"],
    // no native hooks, no project agent, or an agent without hooks: Claude Code's format
    ["antigravity", "claude-code"],
    [null, "claude-code"],
    ["generic-mcp", "claude-code"],
  ])("for project agent %s names the client's agent %s and its session-start event", (agent, expected) => {
    expect(injectAction(PROJECT, agent)).toBe(`\${QUORVANE_HOOK_BIN} ${expected} session-start ${PROJECT}`);
  });
});

describe("the agent guidance table", () => {
  it("has one row per hook-capable agent and canonical event, each with a documentation link", () => {
    expect(AGENT_HOOK_GUIDANCE).toHaveLength(35);
    const pairs = new Set(AGENT_HOOK_GUIDANCE.map((row) => `${row.agent}/${row.event}`));
    expect(pairs.size).toBe(35);
    for (const row of AGENT_HOOK_GUIDANCE) {
      expect(isCanonicalTrigger(row.event)).toBe(true);
      expect(row.docs).toMatch(/^https:\/\//);
    }
  });

  it("finds a row only for a hook-capable agent", () => {
    expect(guidanceFor("codex", "pre_tool_use")?.caveat).toBe("Codex requires [features] codex_hooks = true in config.toml.");
    expect(guidanceFor(hookCapableAgent("generic-mcp"), "session_start")).toBeUndefined();
    expect(guidanceFor("claude-code", "PreToolUse")).toBeUndefined();
  });
});

describe("hook groups", () => {
  it("keep the order in which each trigger first occurs", () => {
    const hooks = [
      { id: "a", trigger_event: "stop" },
      { id: "b", trigger_event: "session_start" },
      { id: "c", trigger_event: "stop" },
    ].map(readHook);
    expect(groupByTrigger(hooks).map(([trigger, group]) => [trigger, group.map((h) => h.id)])).toEqual([
      ["stop", ["a", "c"]],
      ["session_start", ["b"]],
    ]);
  });
});

describe("the session-start context injection, however it is quoted", () => {
  const id = "0123456789abcdef0123456789abcdef";
  it("recognises the install's command in each quoting and nothing else", () => {
    for (const [command, expected] of [
      [`\${QUORVANE_HOOK_BIN} claude-code session-start ${id}`, true],
      [`'/home/u/.local/bin/quorvane-hook' claude-code session-start ${id}`, true],
      [`"/opt/Quorvane App/binaries/quorvane-hook" 'claude-code' "session-start" ${id}`, true],
      [`/opt/Quorvane\\ App/quorvane-hook codex session-start '${id}'`, true],
      [`'/x/quorvane-hook' claude-code session-start 99999999999999999999999999999999`, false],
      [`'/x/quorvane-hook' claude-code user-prompt-submit ${id}`, false],
      [`'/x/other-hook' claude-code session-start ${id}`, false],
      [`'/x/quorvane-hook' claude-code session-start ${id}; rm -rf ~`, false],
      // The installers' guarded form, as the agent install writes it.
      [`f="$HOME/.quorvane/bin/quorvane-hook"; [ -x "$f" ] || exit 0; exec "$f" claude-code session-start '${id}'`, true],
      [`f='/opt/q/quorvane-hook';[ -x "$f" ] || exit 0;exec "\${f}" cursor session-start ${id}`, true],
      [`f="$HOME/.quorvane/bin/quorvane-hook"; [ -x "$f" ] || exit 0; exec "$f" envelope claude session-start`, false],
      [`g="$HOME/.quorvane/bin/quorvane-hook"; exec "$f" claude-code session-start '${id}'`, false],
    ] as const) {
      expect(isInjectCommand(command, id), command).toBe(expected);
    }
  });
  it("finds it in an agent's hook file at any depth", () => {
    const file = JSON.stringify({
      hooks: {
        SessionStart: [{ hooks: [{ type: "command", command: `'/p/quorvane-hook' claude-code session-start ${id}` }] }],
      },
    });
    expect(fileInjects(file, id)).toBe(true);
    expect(fileInjects(JSON.stringify({ hooks: {} }), id)).toBe(false);
    expect(fileInjects("not json", id)).toBe(false);
    expect(fileInjects(undefined, id)).toBe(false);
  });
});

describe("the hooks an agent install put in place", () => {
  it("names the file of each installed agent that has hooks, and nothing for the others", () => {
    const lines = agentHookLines([
      { id: "claude-code", name: "Claude Code", installed: true },
      { id: "codex", name: "Codex", installed: false },
      { id: "cursor", name: "Cursor", installed: true },
    ]);
    expect(lines.map((line) => [line.agent, line.file])).toEqual([["Claude Code", ".claude/settings.json"]]);
    expect(agentHookLines([{ id: "codex", name: "Codex", installed: true }])[0].file).toBe(".codex/hooks.json");
  });
});

describe("the hook sheet", () => {
  const hook = readHook({ id: "h1", name: "Guard", trigger_event: "pre_tool_use", action: "check", priority: 3, drift_threshold: "", fail_mode: "closed" });
  const choices = { trigger_event: "stop", action: "a", tool_filter: "", drift_threshold: "high", fail_mode: "open" };
  const run = (...actions: SheetAction[]): SheetState => actions.reduce(sheetReducer, CLOSED_SHEET);
  const edited = { name: "Guard", trigger_event: "pre_tool_use", action: "check", priority: 3, tool_filter: "", drift_threshold: "medium", fail_mode: "closed" };

  it("an edit loads the hook (empty strictness reads as the default) in free-form mode", () => {
    expect(run({ type: "edit", hook })).toMatchObject({ open: true, mode: "free-form", editing: hook, form: edited });
  });

  it("Add Hook starts afresh from whatever an edit left", () => {
    expect(run({ type: "edit", hook }, { type: "close" }, { type: "add" })).toEqual({ ...CLOSED_SHEET, open: true });
  });

  it.each([
    ["a close keeps the form and the edited hook", "close", hook],
    ["a save also lets the edited hook go", "saved", null],
  ] as const)("%s, and drops the copilot and the builder's choices", (_case, type, editing) => {
    const state = run(
      { type: "edit", hook },
      { type: "form", change: { name: "Guard edits" } },
      { type: "toggle-copilot" },
      { type: "builder-choices", choices },
      { type },
    );
    expect(state).toEqual({ open: false, mode: "free-form", editing, form: { ...edited, name: "Guard edits" }, copilot: false, builderChoices: null });
  });
});
