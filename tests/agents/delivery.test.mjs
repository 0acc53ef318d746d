// What reaches the model when a folder's rules are many and long: the real agents, headless,
// against the stand-in model server, in a project whose src/auth/ is governed by twenty rules of
// 1,500 characters, beside six project-level rules of 1,500 and a session digest of about 8 KB,
// and whose src/ledger/ (4 rules) holds a 76 KB file. Every rule must reach the model whole, and
// no answer may be one the agent cuts or replaces. The probes hold each agent against the budget
// the application's adapter table gives it: a later version that passes on less fails here.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startModelServer } from "./model_server.mjs";
import {
  agentBin, api, checkRun, count, existsSync, git, hookBudgets, join, makeHome, mkdirSync, modelText, readFileSync,
  removeHome, runClaude, runCodex, runGemini, sizeIn, startApp, stopApp, trustFolders, writeFileSync,
} from "./support.mjs";

const major = Number(process.versions.node.split(".")[0]);
const geminiSkip =
  major < 20
    ? `Gemini CLI needs Node.js 20 or later; this is Node.js ${process.versions.node}`
    : !existsSync(agentBin.gemini)
      ? "Gemini CLI is not installed (an optional package of tests/agents)"
      : false;
if (geminiSkip) console.log(`# gemini: skipped: ${geminiSkip}`);

const budgets = hookBudgets();
let model;
let app;
let home;
let root;
let probe;
const rules = { auth: [], project: [], ledger: [] };

// A rule's content: a start and an end marker around 1,500 characters that hold a character outside
// the basic plane (two of Claude Code's units, four bytes), one of three bytes, and angle brackets
// (which Gemini CLI writes as entities).
function ruleContent(tag) {
  const end = ` [${tag} end]`;
  let text = `[${tag} start] \u{1F600} \u65E5 <b> `;
  while (text.length + end.length < 1500) text += "q";
  return text + end;
}

before(async () => {
  model = await startModelServer();
  home = makeHome();
  app = await startApp(home);
  root = join(home, "work", "ledger");
  const files = { "src/auth/login.ts": "export function login() {}\n" };
  for (let i = 0; i < 12; i += 1) files[`src/auth/f${i}.ts`] = `export const f${i} = ${i};\n`;
  let big = "";
  for (let line = 1; big.length < 76 * 1024; line += 1) big += `export const row${line} = "${"y".repeat(50)}";\n`;
  files["src/ledger/big.ts"] = big;
  for (const [path, text] of Object.entries(files)) {
    mkdirSync(join(root, path, ".."), { recursive: true });
    writeFileSync(join(root, path), text);
  }
  git(root, "init", "-q", "-b", "main");
  git(root, "add", "-A");
  git(root, "commit", "-q", "-m", "start");
  const project = await api(app, "POST", "/project", { name: "Ledger", goal_statement: "Ship the ledger." });
  const add = async (list, name, level, scope, glob) => {
    const content = ruleContent(name);
    const node = await api(app, "POST", "/context-nodes", {
      project_id: project.id, name, type: "rule", scope_level: level, scope_name: scope, content,
    });
    if (glob) await api(app, "POST", "/file-mappings", { project_id: project.id, glob_pattern: glob, context_node_id: node.id });
    list.push({ id: node.id, name, content });
  };
  for (let i = 0; i < 20; i += 1) await add(rules.auth, `Auth rule ${String(i).padStart(2, "0")}`, "feature", "auth", "src/auth/**");
  for (let i = 0; i < 6; i += 1) await add(rules.project, `House rule ${i}`, "project", "", null);
  for (let i = 0; i < 4; i += 1) await add(rules.ledger, `Ledger rule ${i}`, "feature", "ledger", "src/ledger/**");
  // About 8 KB of digest: the newest decisions fill what the record leaves of it.
  for (let i = 0; i < 40; i += 1) {
    await api(app, "POST", "/decision", {
      project_id: project.id, decision: `Decision ${i}: ${"d".repeat(120)}`, rationale: "r".repeat(150),
    });
  }
  await api(app, "POST", "/import/connect", { project_id: project.id, path: root });
  await api(app, "POST", "/agents/claude-code/install", { project_id: project.id, approve_mcp: true });
  await api(app, "POST", "/agents/codex/install", { project_id: project.id });
  await api(app, "POST", "/hooks/install", { agent_id: "gemini", project_id: project.id });
  if (!existsSync(join(root, ".claude", "settings.local.json"))) {
    writeFileSync(join(root, ".claude", "settings.local.json"), JSON.stringify({ enabledMcpjsonServers: ["quorvane"] }));
  }
  probe = join(home, "work", "probe");
  mkdirSync(probe, { recursive: true });
  git(probe, "init", "-q", "-b", "main");
  trustFolders(home, model, [root, probe]);
});

after(async () => {
  if (app) await stopApp(app);
  await model?.close();
  if (home) removeHome(home);
});

// The agents' notes that an answer was too long for them: none may reach the model.
const cutNotes = [/Output too large/, /truncated output/, /Tool output truncated/];

function checkNothingCut(texts) {
  for (const [i, text] of texts.entries()) {
    for (const note of cutNotes) assert.doesNotMatch(text, note, `request ${i}: ${text.match(note)?.[0]}`);
  }
}

// The rules whose whole content the text holds, each as many times as it does; a rule whose start
// marker comes without its whole content was cut.
function wholeIn(text, list, escaped = false) {
  const shown = (content) => (escaped ? content.replaceAll("<", "&lt;").replaceAll(">", "&gt;") : content);
  const found = new Map();
  for (const rule of list) {
    const times = count(text, shown(rule.content));
    assert.equal(count(text, `[${rule.name} start]`), times, `${rule.name} came cut`);
    if (times > 0) found.set(rule.name, times);
  }
  return found;
}

function checkSession(run, digestFile) {
  const texts = run.requests.map((r) => modelText(r.body));
  checkNothingCut(texts);
  // The session start: the digest whole, with its closing line, and the session's id line.
  const digest = JSON.parse(readFileSync(join(root, digestFile), "utf8")).hookSpecificOutput.additionalContext;
  assert.ok(digest.length > 7000, `a digest of ${digest.length} characters`);
  assert.equal(count(texts[0], digest), 1, texts[0].slice(0, 3000));
  assert.match(texts[0], /Everything above is binding/);
  assert.match(texts[0], /Your Quorvane session id is [0-9a-f]{32}\./);
  // The first tool call's answer names every rule of the folder.
  for (const rule of rules.auth) assert.ok(texts[1].includes(rule.name), `${rule.name} not named in the first answer`);
  // By the end every rule of the folder and of the project came whole, once.
  const last = texts.at(-1);
  const whole = wholeIn(last, [...rules.auth, ...rules.project]);
  for (const rule of [...rules.auth, ...rules.project]) assert.equal(whole.get(rule.name), 1, `${rule.name} whole once`);
}

test("Claude Code: over twelve tool calls in a folder of twenty long rules every rule reaches the model whole, once", async () => {
  const steps = [];
  for (let i = 0; i < 12; i += 1) steps.push({ tool: "Read", input: { file_path: join(root, "src", "auth", `f${i}.ts`) } });
  steps.push({ text: "Done." });
  const run = await runClaude(model, home, root, "read the auth module", steps);
  await checkRun(run, root, [], () => {
    assert.equal(run.code, 0, "the run ended well");
    assert.equal(run.requests.length, 13, "one model request per step");
    checkSession(run, ".quorvane/hooks/claude-session-start.json");
  });
});

test("Codex: over twelve tool calls in a folder of twenty long rules every rule reaches the model whole, once", async () => {
  const steps = [];
  for (let i = 0; i < 12; i += 1) {
    steps.push({ tool: "apply_patch", custom: true, input: `*** Begin Patch\n*** Add File: src/auth/new${i}.ts\n+export const n${i} = ${i};\n*** End Patch\n` });
  }
  steps.push({ text: "Done." });
  try {
    const run = await runCodex(model, home, root, "extend the auth module", steps);
    await checkRun(run, root, [], () => {
      assert.equal(run.code, 0, "the run ended well");
      assert.equal(run.requests.length, 13, "one model request per step");
      checkSession(run, ".quorvane/hooks/codex-session-start.json");
    });
  } finally {
    git(root, "clean", "-fdq", "src");
  }
});

test("Gemini CLI: reading a 76 KB file in a folder of four rules, all four reach the model", { skip: geminiSkip }, async () => {
  const big = join(root, "src", "ledger", "big.ts");
  const run = await runGemini(model, home, root, "read the ledger", [{ tool: "read_file", input: { file_path: big } }, { text: "Done." }]);
  await checkRun(run, root, [], () => {
    assert.equal(run.code, 0, "the run ended well");
    const texts = run.requests.map((r) => modelText(r.body));
    assert.equal(texts.length, 2, "one model request per step");
    // Gemini CLI writes the rules' angle brackets as entities.
    const whole = wholeIn(texts[1], rules.ledger, true);
    for (const rule of rules.ledger) assert.equal(whole.get(rule.name), 1, `${rule.name} whole once`);
    // The file's leading lines came, and how to read on.
    assert.match(texts[1], /export const row1 = /);
    assert.match(texts[1], /Showing lines 1-\d+ of \d+ total lines/);
  });
});

// Each agent, given at every event whose answer the application prints for it one hook answer
// exactly as large as its budget in its own unit, passes each on whole: were a later version to
// pass on less at any of them, the application's answers there would be cut.
const probeTools = { claude: "Read", codex: "apply_patch", gemini: "read_file" };
const toolEvents = new Set(["PreToolUse", "PostToolUse", "AfterTool"]);
const probeScript = join(import.meta.dirname ?? new URL(".", import.meta.url).pathname, "probe_hook.mjs");

// Writes the agent's hooks file in the probe folder: each event runs the probe with its own
// arguments (its size, in the agent's unit), which records the text it printed. Answers the
// record file of each event.
function probeHooks(agent, events) {
  const hooks = {};
  const records = {};
  for (const [event, sizeArgs] of Object.entries(events)) {
    records[event] = join(home, "tmp", `probe-${agent}-${event}.txt`);
    const command = `node ${probeScript} ${records[event]} ${event} ${sizeArgs}`;
    const entry = { hooks: [{ type: "command", command }] };
    if (toolEvents.has(event)) entry.matcher = probeTools[agent];
    hooks[event] = [entry];
  }
  const folder = { claude: ".claude", codex: ".codex", gemini: ".gemini" }[agent];
  mkdirSync(join(probe, folder), { recursive: true });
  writeFileSync(join(probe, folder, agent === "codex" ? "hooks.json" : "settings.json"), JSON.stringify({ hooks }));
  if (agent === "codex") writeFileSync(join(probe, ".codex", "config.toml"), "[features]\nhooks = true\n");
  return records;
}

// Every probe's text reached the model whole, once (Gemini CLI writes its angle brackets as
// entities), and the agent's note that an answer was too long for it never did.
function checkProbes(run, records, escaped = false) {
  const text = modelText(run.requests.at(-1).body);
  checkNothingCut([text]);
  for (const [event, record] of Object.entries(records)) {
    assert.ok(existsSync(record), `the ${event} probe never ran`);
    const printed = readFileSync(record, "utf8");
    const shown = escaped ? printed.replaceAll("<", "&lt;").replaceAll(">", "&gt;") : printed;
    assert.ok(text.includes(`[probe-start ${event}]`), `${event}: nothing of the probe reached the model`);
    assert.equal(count(text, shown), 1, `${event}: the probe's ${printed.length} characters did not reach the model whole`);
  }
}

test("Claude Code passes on a hook answer of its whole budget at every event", async () => {
  const { unit, budget } = budgets["claude-code"];
  const size = `${unit} ${budget}`;
  const records = probeHooks("claude", { SessionStart: size, UserPromptSubmit: size, PreToolUse: size, PostToolUse: size });
  writeFileSync(join(probe, "a.txt"), "a\n");
  const run = await runClaude(model, home, probe, "read a", [{ tool: "Read", input: { file_path: join(probe, "a.txt") } }, { text: "Done." }]);
  await checkRun(run, probe, [], () => {
    assert.equal(run.code, 0, "the run ended well");
    checkProbes(run, records);
  });
});

test("Codex passes on a hook answer of its whole budget at every event", async () => {
  const { unit, budget } = budgets.codex;
  const size = `${unit} ${budget}`;
  const records = probeHooks("codex", { SessionStart: size, UserPromptSubmit: size, PreToolUse: size, PostToolUse: size });
  try {
    const run = await runCodex(model, home, probe, "add a", [
      { tool: "apply_patch", custom: true, input: "*** Begin Patch\n*** Add File: b.txt\n+b\n*** End Patch\n" },
      { text: "Done." },
    ]);
    await checkRun(run, probe, [], () => {
      assert.equal(run.code, 0, "the run ended well");
      checkProbes(run, records);
    });
  } finally {
    git(probe, "clean", "-fdq");
  }
});

test("Gemini CLI passes on a session start of its whole budget, and a tool's output and a hook answer that fill its cut together", { skip: geminiSkip }, async () => {
  const { unit, budget, toolResultLimit, framing } = budgets.gemini;
  const records = probeHooks("gemini", {
    SessionStart: `${unit} ${budget}`,
    AfterTool: `${unit} after-output ${toolResultLimit} ${framing}`,
  });
  writeFileSync(join(probe, "c.txt"), "c".repeat(20_000) + "\n");
  try {
    const run = await runGemini(model, home, probe, "read c", [{ tool: "read_file", input: { file_path: join(probe, "c.txt") } }, { text: "Done." }]);
    await checkRun(run, probe, [], () => {
      assert.equal(run.code, 0, "the run ended well");
      checkProbes(run, records, true);
      // The tool's answer filled what the tool's output left of the cut: it was larger than the budget.
      assert.ok(sizeIn(unit, readFileSync(records.AfterTool, "utf8")) > budget, "the tool's output left more than the budget");
    });
  } finally {
    git(probe, "clean", "-fdq");
  }
});
