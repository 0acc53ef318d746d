// The guided flow's logic: folding answers into the draft, the turn's history and feature key,
// redaction of the codebase scan, the plan export (order, statuses, rollback) and the session
// store's moves between steps, retries and dropped late answers.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const ncApi = vi.hoisted(() => ({
  calls: [] as { op: string; arg: unknown }[],
  fail: null as null | ((op: string, arg: unknown) => boolean),
  turn: null as null | ((body: Record<string, unknown>, signal?: AbortSignal) => Promise<unknown>),
  ids: 0,
}));
vi.mock("../../src/client/endpoints", () => {
  const record = (op: string) => async (arg: unknown, second?: unknown) => {
    const value = second === undefined ? arg : { id: arg, body: second };
    ncApi.calls.push({ op, arg: value });
    if (ncApi.fail?.(op, value)) throw new Error(`API POST /${op}: 422 refused`);
    return { id: `${op}-${++ncApi.ids}` };
  };
  return {
    createProject: record("project"),
    createPhase: record("phase"),
    createTask: record("task"),
    createDecision: record("decision"),
    updateArchitecture: record("architecture"),
    deleteProject: record("deleteProject"),
    deriveEnforcement: record("derive"),
  };
});
vi.mock("../../src/screens/novicoder/api", () => ({
  // The model's answer passes the same reader as the real endpoint's.
  sendNoviCoderTurn: (body: Record<string, unknown>, signal?: AbortSignal) => {
    const records = vi.importActual<typeof import("../../src/screens/novicoder/records")>("../../src/screens/novicoder/records");
    return ncApi.turn!(body, signal).then(async (answer) => (await records).readNoviCoderTurn(answer));
  },
}));
const ncBridge = vi.hoisted(() => ({ calls: [] as { command: string; args: unknown }[] }));
vi.mock("../../src/client/bridge", () => ({
  invokeCommand: async (command: string, args?: unknown) => {
    ncBridge.calls.push({ command, args });
    if (command === "set_project_path") throw "Invalid project path: gone";
    return null;
  },
}));
vi.mock("../../src/client/llmNotice", () => ({ notifyLlmError: () => {} }));

import { LlmError } from "../../src/client/api";
import { readModelConstraint, readModelDecision, readModelTask, readNoviCoderAnswer, readRichText } from "../../src/screens/novicoder/records";
import { emptyDraft, historyEntryContent, mergeTurnResult as mergeAnswer, type ProjectDraft } from "../../src/screens/novicoder/draft";
import { buildArchitectureMarkdown, createProjectFromDraft, mapPhaseStatus, projectCreateBody } from "../../src/screens/novicoder/exportPlan";
import { outgoingFiles, redactScanResult, redactSecrets } from "../../src/screens/novicoder/scanPreview";
import { useNoviCoderSession } from "../../src/screens/novicoder/sessionStore";
import { featureKeyForStep } from "../../src/screens/novicoder/steps";

const draftWith = (change: Partial<ProjectDraft>): ProjectDraft => ({ ...emptyDraft(), ...change });
// Answers arrive as the model's JSON and are read once, at the turn's boundary.
const mergeTurnResult = (answer: object, draft: ProjectDraft) => mergeAnswer(readNoviCoderAnswer(answer), draft);

beforeEach(() => {
  ncApi.calls.length = 0;
  ncApi.fail = null;
  ncApi.ids = 0;
  ncBridge.calls.length = 0;
});

describe("folding answers into the draft", () => {
  it.each([
    ["custom architecture text", { system_architecture: "custom", system_architecture_custom: "Cells" }, { system_architecture: "Cells" }],
    ["custom without its text", { system_architecture: "custom" }, { system_architecture: "custom" }],
    ["non-goals from objects", { scope_out: [{ non_goal: "No chat" }, "Plain"] }, { non_goals: ["No chat", "Plain"] }],
    [
      "stack entries, later category wins, odd ones skipped",
      { stack: [{ category: "db", choice: "MySQL" }, { category: "db", choice: "SQLite", rationale: "local" }, { category: 1, choice: "x" }] },
      { tech_stack: { db: { choice: "SQLite", rationale: "local" } } },
    ],
    ["rationale only with an architecture", { rationale: "why", design_pattern: "mvc" }, { architecture_rationale: "why", design_pattern: "mvc" }],
    ["rationale ignored otherwise", { rationale: "why" }, { architecture_rationale: "" }],
    ["a member of another type changes nothing", { goal_statement: 5, features: "x" }, { goal_statement: "", features: [] }],
  ])("%s", (_what, result, expected) => {
    expect(mergeTurnResult(result, emptyDraft())).toMatchObject(expected);
  });

  it("normalises phases", () => {
    const draft = mergeTurnResult({ phases: [{ name: "A", status: "", tasks: "x" }] }, emptyDraft());
    expect(draft.phases).toEqual([
      { name: "A", description: "", features_included: [], deliverables: [], acceptance_criteria: "", boundary: "", estimated_effort: "", tasks: [] },
    ]);
  });

  it.each([
    ["the first fact naming a project, cut to 60", [{ fact: "Runs offline" }, { fact: `  A project ${"x".repeat(70)}` }], `A project ${"x".repeat(50)}`],
    ["a placeholder first project fact names nothing", [{ fact: "Untitled PROJECT" }, { fact: "The project Trail" }], ""],
  ])("names the project from %s", (_what, facts, name) => {
    expect(mergeTurnResult({ extracted_facts: facts }, emptyDraft()).name).toBe(name);
  });

  it("keeps a name already given", () => {
    expect(mergeTurnResult({ extracted_facts: [{ fact: "The project Trail" }] }, draftWith({ name: "Mine" })).name).toBe("Mine");
  });

  it("uses the discussion feature once both architecture choices are made", () => {
    expect(featureKeyForStep("architecture", draftWith({ system_architecture: "monolithic" }))).toBe("nc_architecture");
    expect(featureKeyForStep("architecture", draftWith({ system_architecture: "monolithic", design_pattern: "mvc" }))).toBe("nc_architecture_discuss");
    expect(featureKeyForStep("review_create", emptyDraft())).toBe("nc_review_final");
  });

  it("sends long structured results in history cut to 2000 characters", () => {
    const long = { text: "y".repeat(3000) };
    const entry = historyEntryContent({ id: "1", role: "assistant", content: "", timestamp: 0, step: "x", structuredData: readNoviCoderAnswer(long) });
    expect(entry).toHaveLength(2001);
    expect(entry.endsWith("…")).toBe(true);
  });

  it("drops invalid rich text pieces", () => {
    expect(
      readRichText([{ kind: "bullet", runs: [{ text: "a", bold: "yes" }, { nope: 1 }] }, { kind: "odd", runs: [{ text: "b", code: true }] }, { runs: [] }, 7]),
    ).toEqual([
      { kind: "bullet", runs: [{ text: "a", bold: false, italic: false, code: false }] },
      { kind: "paragraph", runs: [{ text: "b", bold: false, italic: false, code: true }] },
    ]);
  });
});

describe("redaction of the codebase scan", () => {
  it.each([
    ["Authorization: Bearer abcdefghijklmnop", "Authorization: [REDACTED]"],
    ['{"apiKey": "live-1234567890"}', '{"apiKey": "[REDACTED]"}'],
    ["DB_PASSWORD=hunter2hunter", "DB_PASSWORD=[REDACTED]"],
    ["curl -H 'x' with Bearer eyJhbGciOiJIUzI1NiJ9.abc", "curl -H 'x' with Bearer [REDACTED]"],
    ["key sk-proj-abcdefghijklmnopqrstu here", "key [REDACTED] here"],
    ["aws AKIAABCDEFGHIJKLMNOP", "aws [REDACTED]"],
    ["-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----", "[REDACTED]"],
    ["author: Jane Doe\nPORT=8080", "author: Jane Doe\nPORT=8080"],
  ])("%j", (input, output) => {
    expect(redactSecrets(input).text).toBe(output);
  });

  it("hides every assignment of an environment file and counts what it hid", () => {
    const scan = {
      directory_tree: "├── .env\n",
      selected_file_contents: { ".env.local": "PORT=8080\nNAME=app\n", "config/app.yml": "name: app\ntoken: abcdef123456\n" },
      imported_context: "--- AGENTS.md ---\n\nAuthorization: Bearer abcdefghijkl\n",
    };
    const { result, count } = redactScanResult(scan);
    expect(result).toEqual({
      directory_tree: "├── .env\n",
      selected_file_contents: { ".env.local": "PORT=[REDACTED]\nNAME=[REDACTED]\n", "config/app.yml": "name: app\ntoken: [REDACTED]\n" },
      imported_context: "--- AGENTS.md ---\n\nAuthorization: [REDACTED]\n",
    });
    expect(count).toBe(4);
    expect(outgoingFiles(result).map((f) => f.name)).toEqual(["Directory tree", ".env.local", "config/app.yml", "AGENTS.md"]);
  });
});

describe("plan export", () => {
  const phase = (name: string, status?: string, tasks: string[] = []) => ({
    name,
    ...(status ? { status } : {}),
    description: "",
    features_included: [],
    deliverables: ["API"],
    acceptance_criteria: "",
    boundary: "",
    estimated_effort: "",
    tasks,
  });

  it.each([
    ["completed", "complete"],
    ["Planned", "pending"],
    ["in progress", "active"],
    ["active", "active"],
    ["skipped", "skipped"],
    ["someday", undefined],
  ])("maps the phase status %s", (from, to) => {
    expect(mapPhaseStatus(from)).toBe(to);
  });

  it("creates phases in order with mapped statuses, draft tasks under the active phase, then decisions and the document", async () => {
    const draft = draftWith({
      name: " Trail ",
      phases: [phase("A", "completed", ["a1"]), phase("B", "active", ["b1"]), phase("", "planned", ["c1"])],
      tasks: [{ name: "second", task_order: 2, spec: "S", estimated_hours: "4h", feature_refs: ["login", "signup"] }, { name: "last" }, { name: "first", task_order: 1 }].map(
        readModelTask,
      ),
      constraints: ["Offline", { constraint: "  " }, { constraint: "Cheap", rationale: "budget", alternatives_considered: ["paid"] }].map(readModelConstraint),
      decisions: [{ rationale: "none" }, { decision: "SQLite", rationale: "local" }].map(readModelDecision),
      system_architecture: "modular_monolith",
      design_pattern: "Own pattern",
      architecture_rationale: "simple",
    });
    expect(await createProjectFromDraft(draft, "/code/trail")).toBe("project-1");
    const ops = ncApi.calls.map((c) => c.op);
    expect(ops).toEqual(["project", "phase", "task", "phase", "phase", "task", "task", "task", "task", "decision", "decision", "decision", "decision", "decision", "architecture", "derive"]);
    const phases = ncApi.calls.filter((c) => c.op === "phase").map((c) => c.arg as Record<string, unknown>);
    expect(phases.map((p) => [p.name, p.status, p.phase_order, p.deliverables])).toEqual([
      ["A", "complete", 1, '["API"]'],
      ["B", "active", 2, '["API"]'],
      ["Phase 3", "pending", 3, '["API"]'],
    ]);
    const tasks = ncApi.calls.filter((c) => c.op === "task").map((c) => c.arg as Record<string, unknown>);
    expect(tasks.map((t) => [t.phase_id, t.name])).toEqual([
      ["phase-2", "a1"],
      ["phase-5", "c1"],
      ["phase-4", "first"],
      ["phase-4", "second"],
      ["phase-4", "last"],
    ]);
    expect(tasks[3].spec).toBe("S\n\nEstimated effort: 4h\n\nImplements: login, signup");
    const decisions = ncApi.calls.filter((c) => c.op === "decision").map((c) => c.arg as Record<string, unknown>);
    expect(decisions.map((d) => d.decision)).toEqual(["Offline", "Cheap", "SQLite", "System Architecture: modular_monolith", "Design Pattern: Own pattern"]);
    expect(decisions[1].alternatives_considered).toBe('["paid"]');
    expect(decisions[0].rationale).toBe("");
    const documentCall = ncApi.calls.find((c) => c.op === "architecture")!.arg as { body: string };
    expect(documentCall.body).toContain("## System Architecture\n\n**Modular Monolith**\n\nSingle deployment");
    expect(documentCall.body).toContain("**Rationale:** simple");
    expect(documentCall.body).toContain("## Design Pattern\n\n**Own pattern**\n\n## Constraints\n\n- Offline\n- Cheap");
    expect(documentCall.body.match(/Rationale/g)).toHaveLength(1);
    expect(ncBridge.calls[0]).toEqual({ command: "set_project_path", args: { projectId: "project-1", path: "/code/trail" } });
    expect(projectCreateBody(draft)).toEqual({ name: "Trail", goal_statement: "Generated by Novi Coder", constraints: '["Offline","Cheap"]' });
  });

  it("deletes the project when a task cannot be created, and reports that failure", async () => {
    let tasks = 0;
    ncApi.fail = (op) => op === "task" && ++tasks === 2;
    const draft = draftWith({ tasks: [{ name: "one" }, { name: "two" }, { name: "three" }].map(readModelTask) });
    await expect(createProjectFromDraft(draft, null)).rejects.toThrow("API POST /task: 422 refused");
    expect(ncApi.calls.map((c) => c.op)).toEqual(["project", "phase", "task", "task", "deleteProject"]);
    expect((ncApi.calls[1].arg as Record<string, unknown>).name).toBe("Phase 1");
  });

  it("writes no document and no architecture decision without choices", () => {
    expect(buildArchitectureMarkdown(emptyDraft())).toBeNull();
  });
});

describe("session store", () => {
  const session = () => useNoviCoderSession.getState();
  afterEach(() => session().resetSession());

  it("going back clears the fields of that step and the later ones, without touching the conversation", async () => {
    ncApi.turn = async () => ({ result: { goal_statement: "G" } });
    session().startNewProject("  Trail  ");
    expect(session().projectDraft.name).toBe("Trail");
    await session().sendMessage("An idea");
    session().confirmStep();
    session().confirmStep();
    useNoviCoderSession.setState({ projectDraft: { ...session().projectDraft, non_goals: ["x"], tech_stack: { db: { choice: "a", rationale: "" } } } });
    session().confirmStep();
    expect(session().currentStep).toBe("tech_stack");
    const messages = session().messages.length;
    session().goToStep("idea_capture");
    expect(session()).toMatchObject({ currentStep: "idea_capture", completedSteps: [], ideaRaw: "", extractedFacts: [] });
    expect(session().projectDraft).toMatchObject({ name: "", description: "", goal_statement: "", non_goals: [], tech_stack: {} });
    expect(session().messages).toHaveLength(messages);
  });

  it("a failed turn offers a retry that resends the same text silently", async () => {
    const bodies: Record<string, unknown>[] = [];
    let fail = true;
    ncApi.turn = async (body) => {
      bodies.push(body);
      if (fail) {
        fail = false;
        throw new LlmError("INTERNAL_ERROR: boom", "INTERNAL_ERROR");
      }
      return { result: "plain answer" };
    };
    session().startNewProject();
    await session().sendMessage("My idea");
    expect(session().messages.map((m) => [m.role, m.content, m.errorCode])).toEqual([
      ["user", "My idea", undefined],
      ["assistant", "Something went wrong. Please try again.", "INTERNAL_ERROR"],
    ]);
    session().retryLastTurn();
    await vi.waitFor(() => expect(session().isStreaming).toBe(false));
    expect(session().messages.map((m) => [m.role, m.content])).toEqual([
      ["user", "My idea"],
      ["assistant", "plain answer"],
    ]);
    expect(bodies[1].latest_message).toBe("My idea");
    expect(bodies[1].conversation_history).toEqual([{ role: "user", content: "My idea" }]);
  });

  it("an expired session is not retried, and an answer after a new session changes nothing", async () => {
    ncApi.turn = async () => {
      throw new LlmError("UNAUTHORIZED: no", "UNAUTHORIZED");
    };
    session().startNewProject();
    await session().sendMessage("idea");
    expect(session().messages.at(-1)).toMatchObject({ content: "Your session expired. Please sign in again.", errorCode: "UNAUTHORIZED" });
    session().retryLastTurn();
    expect(session().isStreaming).toBe(false);

    let answer: (value: unknown) => void = () => {};
    ncApi.turn = () => new Promise((resolve) => (answer = resolve));
    session().startNewProject();
    const late = session().sendMessage("idea");
    session().resetSession();
    answer({ result: { goal_statement: "late" } });
    await late;
    expect(session()).toMatchObject({ mode: null, messages: [], isStreaming: false });
    expect(session().projectDraft.goal_statement).toBe("");
  });
});
