// The real Codex, headless (`codex exec`), installed into a project through the application's
// own install route and pointed at the stand-in model server as a custom model provider.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startModelServer } from "./model_server.mjs";
import {
  agentBin, allText, api, baseEnv, checkRun, count, git, join, makeHome, makeProject, modelText, readFileSync, removeHome,
  runAgent, secretsOf, startApp, stopApp, writeFileSync, mkdirSync, RULE_TEXT, GOAL_TEXT, CONSTRAINT_TEXT,
} from "./support.mjs";

let model;
let app;
let project;
let home;
// The team's own Codex hook, committed: the install merges beside it and the uninstall gives it back.
const USER_HOOKS = '{\n  "hooks": {\n    "Stop": [{ "hooks": [{ "type": "command", "command": "true" }] }]\n  }\n}\n';

before(async () => {
  model = await startModelServer();
  home = makeHome();
  app = await startApp(home);
  project = await makeProject(app, { ".codex/hooks.json": USER_HOOKS });
  project.installReport = await api(app, "POST", "/agents/codex/install", { project_id: project.id, approve_mcp: true });
  // The user's own Codex settings: the stand-in as the model provider and the project trusted
  // (Codex reads a project's .codex/ only then), and whatever the install's notes advise adding
  // there, applied as they say: the tests run Codex with exactly that configuration.
  mkdirSync(join(home, ".codex"), { recursive: true });
  const personal = join(home, ".codex", "config.toml");
  let written = "";
  try {
    written = readFileSync(personal, "utf8");
  } catch {
    // the install wrote nothing there
  }
  for (const note of project.installReport.notes ?? []) {
    for (const block of note.matchAll(/`(\[[^`]+\][^`]*)`/g)) written += `\n${block[1]}\n`;
  }
  writeFileSync(
    personal,
    `model = "gpt-5.5"\nmodel_provider = "standin"\n\n[model_providers.standin]\nname = "Stand-in"\n` +
      `base_url = "${model.url}/v1"\nwire_api = "responses"\nenv_key = "STANDIN_API_KEY"\n\n` +
      `[projects."${project.root}"]\ntrust_level = "trusted"\n${written}`,
  );
});

after(async () => {
  if (app) await stopApp(app);
  await model?.close();
  if (home) removeHome(home);
});

// Codex asks the user once, in its interactive screen, to trust a project's hooks; a headless
// run in a throwaway home stands in for that choice with the flag Codex has for it. It runs
// without its own sandbox and approvals: the stand-in model scripts every tool call, the run
// touches only the throwaway home and the test's repository, and where the sandbox cannot start
// (many containers and chroots, where test commands also run) Codex would instead ask for an
// approval of each file change, which `codex exec` cannot answer, and leave the file unchanged.
function codex(prompt, steps, cwd = project.root, resume = [], { approvedHooksOnly = false } = {}) {
  model.play(steps);
  const env = baseEnv(home, { STANDIN_API_KEY: "sk-stand-in" });
  mkdirSync(env.TMPDIR, { recursive: true });
  const before = model.requests.length;
  return runAgent(
    agentBin.codex,
    ["exec", ...resume, "--json", "--dangerously-bypass-approvals-and-sandbox",
      ...(approvedHooksOnly ? [] : ["--dangerously-bypass-hook-trust"]), "--skip-git-repo-check", prompt],
    { cwd, env },
  ).then((run) => ({ ...run, requests: model.requests.slice(before).filter((r) => r.main) }));
}

// The user's approval of Quorvane's hooks in Codex's own screen, given the way that screen gives
// it (Codex's app server: the project's hooks listed, and the approval of each one that runs
// quorvane-hook saved in ~/.codex/config.toml); the other hooks are left unapproved. Answers the
// project's hooks as Codex listed them before.
async function approveQuorvaneHooks(cwd) {
  const { spawn } = await import("node:child_process");
  const child = spawn(agentBin.codex, ["app-server"], { cwd, env: baseEnv(home), stdio: ["pipe", "pipe", "ignore"] });
  let buffer = "";
  const waiting = new Map();
  child.stdout.on("data", (chunk) => {
    buffer += chunk;
    for (let end = buffer.indexOf("\n"); end >= 0; end = buffer.indexOf("\n")) {
      const line = buffer.slice(0, end);
      buffer = buffer.slice(end + 1);
      let message;
      try {
        message = JSON.parse(line);
      } catch {
        continue;
      }
      waiting.get(message.id)?.(message);
    }
  });
  let next = 0;
  const call = (method, params) =>
    new Promise((resolve) => {
      const id = ++next;
      waiting.set(id, resolve);
      child.stdin.write(`${JSON.stringify({ jsonrpc: "2.0", id, method, params })}\n`);
    });
  try {
    await call("initialize", { clientInfo: { name: "quorvane-tests", version: "1" } });
    child.stdin.write(`${JSON.stringify({ jsonrpc: "2.0", method: "initialized" })}\n`);
    const listed = await call("hooks/list", { cwds: [cwd] });
    const hooks = (listed.result?.data ?? []).flatMap((entry) => entry.hooks).filter((hook) => hook.source === "project");
    const ours = hooks.filter((hook) => /quorvane-hook/.test(hook.command ?? ""));
    const written = await call("config/batchWrite", {
      edits: ours.map((hook) => ({ keyPath: `hooks.state.${JSON.stringify(hook.key)}.trusted_hash`, mergeStrategy: "upsert", value: hook.currentHash })),
    });
    assert.equal(written.result?.status, "ok", JSON.stringify(written));
    return hooks;
  } finally {
    child.kill();
  }
}

const breaking = "*** Begin Patch\n*** Update File: src/auth/login.ts\n@@\n-export function login() {}\n+export default function login() {}\n*** End Patch\n";
const other = "*** Begin Patch\n*** Update File: src/other/util.ts\n@@\n-export const x = 1;\n+export const x = 2;\n*** End Patch\n";

const files = ["src/auth/login.ts", "src/other/util.ts"];

test("the project's context, a file's rule and a broken constraint each reach the model once", async () => {
  try {
    const run = await codex("tidy the login module", [
      { tool: "apply_patch", custom: true, input: breaking },
      { tool: "apply_patch", custom: true, input: other },
      { text: "Done." },
    ]);
    await checkRun(run, project.root, files, () => {
      assert.equal(run.code, 0, "the run ended well");
      // Both edits landed: what follows is about an edit that happened.
      assert.match(readFileSync(join(project.root, "src/auth/login.ts"), "utf8"), /^export default function login/, "the breaking edit applied");
      assert.equal(readFileSync(join(project.root, "src/other/util.ts"), "utf8"), "export const x = 2;\n", "the other edit applied");
      assert.equal(run.requests.length, 3, "one model request per step");
      const texts = run.requests.map((r) => modelText(r.body));
      assert.equal(count(texts[0], GOAL_TEXT), 1, "the goal once at session start");
      assert.equal(count(texts[0], RULE_TEXT), 0);
      assert.equal(count(texts[1], RULE_TEXT), 1, "the file's rule after the first tool call on it");
      assert.match(texts[1], /src\/auth\/login\.ts/);
      const told = count(texts[1], CONSTRAINT_TEXT);
      assert.ok(told > count(texts[0], CONSTRAINT_TEXT), "the broken constraint is told after the edit");
      assert.equal(count(texts[2], CONSTRAINT_TEXT), told, "and once for the session");
      assert.equal(count(texts[2], RULE_TEXT), 1);
      assert.equal(count(texts[2], GOAL_TEXT), 1);
    });
  } finally {
    git(project.root, "checkout", "--", "src");
  }
});

test("a conversation resumed with exec resume --last keeps its session: the digest and one id once", async () => {
  const told = /Your Quorvane session id is ([0-9a-f]{32})\./g;
  const first = await codex("tidy the auth folder", [{ text: "Looked." }]);
  assert.equal(first.code, 0, first.err);
  const ids = (record) => [...modelText(record.body).matchAll(told)].map((m) => m[1]);
  const [id] = ids(first.requests[0]);
  assert.ok(id, "the first run was told its session id");
  const second = await codex("go on", [{ text: "Going on." }], project.root, ["resume", "--last"]);
  assert.equal(second.code, 0, second.err);
  const text = modelText(second.requests[0].body);
  assert.equal(count(text, GOAL_TEXT), 1, "the digest once in the resumed conversation");
  assert.deepEqual(ids(second.requests[0]), [id], "one session id, the first run's");
});

test("a scripted call of a Quorvane tool returns a real answer", async () => {
  const run = await codex("what is this project about", [
    { tool: "quorvane_get_project_context", namespace: "mcp__quorvane", input: {} },
    { text: "Answered." },
  ]);
  await checkRun(run, project.root, [], () => {
    assert.equal(run.code, 0, "the run ended well");
    const output = run.requests[1]?.body.input.find((item) => item.type === "function_call_output");
    assert.ok(output, "the call's answer went back to the model");
    const answer = allText(output.output);
    assert.match(answer, /Ledger/, answer);
    assert.doesNotMatch(answer, /cancelled|approval/i);
  });
});

test("with the user's configuration as the notes leave it, Codex starts in the project and in any other folder", async () => {
  assert.ok(!project.installReport.notes.some((note) => /mcp_servers/.test(note)), JSON.stringify(project.installReport.notes));
  const elsewhere = join(home, "work", "elsewhere");
  mkdirSync(elsewhere, { recursive: true });
  const outside = await codex("say hello", [{ text: "Hello." }], elsewhere);
  assert.equal(outside.code, 0, outside.err);
  assert.match(outside.out, /"text":"Hello\."/);
  const inside = await codex("say hello", [{ text: "Hello." }]);
  assert.equal(inside.code, 0, inside.err);
  assert.match(inside.out, /"text":"Hello\."/);
});

test("Codex runs Quorvane's approved hooks after a reinstall, none after a move until approved again, and the move says so", async (t) => {
  const step = [{ text: "Done." }];
  const told = (run) => (run.requests[0] ? count(modelText(run.requests[0].body), GOAL_TEXT) : -1);
  // Before the user's approval, none of the installed hooks runs.
  const unapproved = await codex("say done", step, project.root, [], { approvedHooksOnly: true });
  assert.equal(unapproved.code, 0, unapproved.err);
  assert.equal(told(unapproved), 0, "no hook ran before the approval");
  const listed = await approveQuorvaneHooks(project.root);
  assert.ok(listed.some((hook) => hook.trustStatus === "untrusted" && /quorvane-hook/.test(hook.command)), JSON.stringify(listed));
  const approved = await codex("say done", step, project.root, [], { approvedHooksOnly: true });
  assert.equal(told(approved), 1, "the session start ran once approved");

  // A reinstall that leaves the hooks where they are keeps them approved, and says so.
  const again = await api(app, "POST", "/agents/codex/reinstall", { project_id: project.id });
  assert.ok(!again.notes.some((note) => /approve Quorvane's hooks/.test(note)), JSON.stringify(again.notes));
  const reinstalled = await codex("say done", step, project.root, [], { approvedHooksOnly: true });
  assert.equal(told(reinstalled), 1, "the approved hooks still run after the reinstall");

  // The repository moves and the project follows it: the answer says what Codex needs there.
  const { renameSync } = await import("node:fs");
  const moved = join(home, "work", "ledger-moved");
  renameSync(project.root, moved);
  const connected = await api(app, "POST", "/import/connect", { project_id: project.id, path: moved });
  t.after(async () => {
    renameSync(moved, project.root);
    await api(app, "POST", "/import/connect", { project_id: project.id, path: project.root });
  });
  assert.equal(connected.warnings.filter((w) => w.includes(`in ${moved} it reads none of the project's .codex files`)).length, 1,
    JSON.stringify(connected.warnings));
  // The folder trusted as `codex exec --trust` trusts it: the hooks still do not run...
  writeFileSync(join(home, ".codex", "config.toml"), `${readFileSync(join(home, ".codex", "config.toml"), "utf8")}\n[projects."${moved}"]\ntrust_level = "trusted"\n`);
  const elsewhere = await codex("say done", step, moved, [], { approvedHooksOnly: true });
  assert.equal(elsewhere.code, 0, elsewhere.err);
  assert.equal(told(elsewhere), 0, "no hook ran in the moved folder");
  // ...until they are approved there again.
  await approveQuorvaneHooks(moved);
  const followed = await codex("say done", step, moved, [], { approvedHooksOnly: true });
  assert.equal(told(followed), 1, "the session start ran once approved in the new folder");
});

test("no token the application holds reaches the model", () => {
  const secrets = secretsOf(app, project.project, project.root);
  assert.ok(secrets.length >= 2, "the local token and the project's MCP token");
  for (const request of model.requests) {
    for (const secret of secrets) assert.ok(!request.raw.includes(secret), `a token in a request to ${request.url}`);
  }
});

test("with the application stopped the agent runs normally", async () => {
  await stopApp(app);
  try {
    const run = await codex("tidy the login module", [{ tool: "apply_patch", custom: true, input: other }, { text: "Done." }]);
    await checkRun(run, project.root, files, () => {
      assert.equal(run.code, 0, "the run ended well");
      assert.equal(readFileSync(join(project.root, "src/other/util.ts"), "utf8"), "export const x = 2;\n", "the edit applied");
      assert.match(run.out, /"text":"Done\."/);
      for (const request of run.requests) assert.doesNotMatch(modelText(request.body), /hook (failed|error)/i);
      assert.doesNotMatch(run.out, /hook (failed|error)/i);
      // The model is told Quorvane is not running, once, and asked to use none of its tools.
      const first = modelText(run.requests[0].body);
      assert.equal(count(first, "Quorvane is not running"), 1, first.slice(-3000));
      for (const demand of ["do it first", "you must have checked", "Working loop", "Everything above is binding"]) {
        assert.equal(count(first, demand), 0, `${demand} in ${first.slice(-3000)}`);
      }
    });
  } finally {
    git(project.root, "checkout", "--", "src");
  }
});

test("uninstall leaves the repository as it was and the user's files byte-identical", async () => {
  app = await startApp(home);
  await api(app, "POST", "/agents/codex/uninstall", { project_id: project.id });
  assert.equal(git(project.root, "status", "--porcelain", "--ignored"), "");
  assert.equal(readFileSync(join(project.root, ".codex", "hooks.json"), "utf8"), USER_HOOKS);
});
