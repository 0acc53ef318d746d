// The real Claude Code, headless, installed into a project through the application's own
// install route and pointed at the stand-in model server: what reaches the model is what counts.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startModelServer } from "./model_server.mjs";
import {
  agentBin, allText, api, baseEnv, checkRun, count, existsSync, git, join, makeHome, makeProject, modelText, readFileSync,
  removeHome, runAgent, secretsOf, startApp, stopApp, writeFileSync, mkdirSync, RULE_TEXT, GOAL_TEXT, CONSTRAINT_TEXT,
} from "./support.mjs";

let model;
let app;
let project;
let home;
// The user's own Claude Code files, committed before the install.
const USER_SETTINGS = '{\n  "permissions": {\n    "allow": ["Bash(npm test)"]\n  }\n}\n';
const USER_MEMORY = "# Ledger\n\nRun npm test before a commit.\n";

before(async () => {
  model = await startModelServer();
  home = makeHome();
  app = await startApp(home);
  project = await makeProject(app, { ".claude/settings.json": USER_SETTINGS, "CLAUDE.md": USER_MEMORY });
  const report = await api(app, "POST", "/agents/claude-code/install", { project_id: project.id, approve_mcp: true });
  // Where the install does not write the personal approval, the test gives it as the user would.
  const local = join(project.root, ".claude", "settings.local.json");
  if (!existsSync(local)) {
    writeFileSync(local, JSON.stringify({ enabledMcpjsonServers: ["quorvane"] }));
    project.approvalWrittenByTest = true;
  }
  project.installReport = report;
  // The user has trusted the folder once in Claude Code's own dialog.
  writeFileSync(join(home, ".claude.json"), JSON.stringify({ projects: { [project.root]: { hasTrustDialogAccepted: true } } }));
});

after(async () => {
  if (app) await stopApp(app);
  await model?.close();
  if (home) removeHome(home);
});

function claude(prompt, steps, extraArgs = [], cwd = project.root) {
  model.play(steps);
  const env = baseEnv(home, {
    ANTHROPIC_BASE_URL: model.url,
    ANTHROPIC_API_KEY: "sk-stand-in",
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: "1",
    DISABLE_AUTOUPDATER: "1",
    DISABLE_TELEMETRY: "1",
  });
  mkdirSync(env.TMPDIR, { recursive: true });
  const before = model.requests.length;
  return runAgent(
    agentBin.claude,
    ["-p", prompt, "--output-format", "json", "--allowedTools", "Read,Edit,Write,mcp__quorvane", ...extraArgs],
    { cwd, env },
  ).then((run) => ({ ...run, requests: model.requests.slice(before).filter((r) => r.main) }));
}

const login = () => join(project.root, "src", "auth", "login.ts");

test("the project's context, a file's rule and a broken constraint each reach the model once", async (t) => {
  t.after(() => git(project.root, "checkout", "--", "src/auth/login.ts"));
  const run = await claude("tidy the login module", [
    { tool: "Read", input: { file_path: login() } },
    { tool: "Edit", input: { file_path: login(), old_string: "export function login() {}", new_string: "export default function login() {}" } },
    { tool: "Read", input: { file_path: login() } },
    { text: "Done." },
  ]);
  await checkRun(run, project.root, ["src/auth/login.ts"], () => {
    assert.equal(run.code, 0, "the run ended well");
    assert.match(readFileSync(login(), "utf8"), /^export default function login/, "the breaking edit applied");
    assert.equal(run.requests.length, 4, "one model request per step");
    const texts = run.requests.map((r) => modelText(r.body));
    // Session start: the goal once, the file's rule not yet.
    assert.equal(count(texts[0], GOAL_TEXT), 1, texts[0]);
    assert.equal(count(texts[0], RULE_TEXT), 0);
    // After the first tool call on the file, its rule; then never again in the session.
    assert.equal(count(texts[1], RULE_TEXT), 1, texts[1]);
    assert.equal(count(texts[3], RULE_TEXT), 1, "the rule came once in the whole session");
    // The edit breaks the constraint: the next request tells it, once for the session.
    // (The constraint's text is named once more than before in the request after the edit.)
    assert.equal(count(texts[1], CONSTRAINT_TEXT), count(texts[0], CONSTRAINT_TEXT), "no violation before the edit");
    assert.ok(count(texts[2], CONSTRAINT_TEXT) > count(texts[1], CONSTRAINT_TEXT), texts[2].slice(-3000));
    assert.equal(count(texts[3], CONSTRAINT_TEXT), count(texts[2], CONSTRAINT_TEXT), "told once per session");
    assert.equal(count(texts[3], GOAL_TEXT), 1, "the goal came once in the whole session");
  });

  // A new session that edits the file, still breaking the constraint, is told again.
  const again = await claude("look at login again", [
    { tool: "Edit", input: { file_path: login(), old_string: "login() {}", new_string: "login() { return 1; }" } },
    { text: "Seen." },
  ]);
  await checkRun(again, project.root, ["src/auth/login.ts"], () => {
    assert.equal(again.code, 0, "the run ended well");
    assert.match(readFileSync(login(), "utf8"), /login\(\) \{ return 1; \}/, "the edit applied");
    const second = again.requests.map((r) => modelText(r.body));
    assert.ok(count(second[1], CONSTRAINT_TEXT) > count(second[0], CONSTRAINT_TEXT), second[1].slice(-3000));
    assert.equal(count(second[1], RULE_TEXT), 1, "the rule again in a new session");
  });
});

test("a broken rule edited without being fixed is not told again in the session", async (t) => {
  t.after(() => git(project.root, "checkout", "--", "src/auth/login.ts"));
  const run = await claude("tidy the login module", [
    { tool: "Edit", input: { file_path: login(), old_string: "export function login() {}", new_string: "export default function login() {}" } },
    { tool: "Edit", input: { file_path: login(), old_string: "export default function login() {}", new_string: "export default function login() { return 1; }" } },
    { tool: "Edit", input: { file_path: login(), old_string: "export default function login() { return 1; }", new_string: "export function login() { return 1; }" } },
    { tool: "Edit", input: { file_path: login(), old_string: "export function login() { return 1; }", new_string: "export default function login() { return 2; }" } },
    { text: "Done." },
  ]);
  await checkRun(run, project.root, ["src/auth/login.ts"], () => {
    assert.equal(run.code, 0, "the run ended well");
    assert.equal(run.requests.length, 5, "one model request per step");
    const told = (text) => count(text, "## Rule violations in src/auth/login.ts");
    const texts = run.requests.map((r) => modelText(r.body));
    assert.equal(told(texts[1]), 1, texts[1].slice(-3000));
    // The offending line edited, still breaking the rule: nothing new.
    assert.equal(told(texts[2]), 1, texts[2].slice(-3000));
    // Fixed, then broken again: told again.
    assert.equal(told(texts[3]), 1, texts[3].slice(-3000));
    assert.equal(told(texts[4]), 2, texts[4].slice(-3000));
  });
});

test("the MCP server is connected and a scripted call of a tool returns a real answer", async () => {
  const run = await claude("what is this project about", [
    { tool: "mcp__quorvane__quorvane_get_project_context", input: {} },
    { text: "Answered." },
  ]);
  await checkRun(run, project.root, [], () => {
    assert.equal(run.code, 0, "the run ended well");
    // The server's tools are offered to the model (Claude Code may defer them behind its tool search).
    assert.match(modelText(run.requests[0].body) + JSON.stringify(run.requests[0].body.tools), /mcp__quorvane__quorvane_get_project_context/);
    const results = run.requests[1].body.messages.flatMap((m) => (Array.isArray(m.content) ? m.content : []))
      .filter((part) => part.type === "tool_result");
    assert.equal(results.length, 1);
    const answer = allText(results[0].content);
    assert.ok(!results[0].is_error, answer);
    assert.match(answer, /Ledger/);
    assert.match(answer, /Ship the ledger reconciliation service/);
  });
});

test("two sessions in one project each declare their own intent, told their own session id", async () => {
  const told = /Your Quorvane session id is ([0-9a-f]{32})\./;
  const idIn = (record) => modelText(record.body).match(told)?.[1] ?? "none";
  const declare = (description) => ({
    tool: "mcp__quorvane__quorvane_declare_intent",
    input: (record) => ({ description, session_id: idIn(record) }),
  });
  const a = await claude("work on login", [declare("auth login"), { text: "Declared." }]);
  const b = await claude("work on billing", [declare("billing"), { text: "Declared." }]);
  const sessions = await api(app, "GET", "/sessions");
  for (const [run, scope] of [[a, "auth-login"], [b, "billing"]]) {
    assert.equal(run.code, 0, run.err);
    const texts = run.requests.map((r) => modelText(r.body));
    // Told once, at the start.
    assert.equal(count(texts[0], "Your Quorvane session id is"), 1, texts[0].slice(-2000));
    const id = texts[0].match(told)[1];
    const results = run.requests[1].body.messages.flatMap((m) => (Array.isArray(m.content) ? m.content : []))
      .filter((part) => part.type === "tool_result");
    assert.ok(!results[0].is_error, allText(results[0].content));
    assert.equal(JSON.parse(allText(results[0].content)).session_id, id);
    assert.equal(sessions.find((s) => s.id === id)?.declared_scope, scope, JSON.stringify(sessions));
  }
  // Without its id, with several of its sessions open, the call is refused and says why.
  const guess = await claude("work on search", [
    { tool: "mcp__quorvane__quorvane_declare_intent", input: { description: "search" } },
    { text: "Refused." },
  ]);
  assert.equal(guess.code, 0, guess.err);
  const refused = guess.requests[1].body.messages.flatMap((m) => (Array.isArray(m.content) ? m.content : []))
    .filter((part) => part.type === "tool_result");
  assert.ok(refused[0].is_error);
  assert.match(allText(refused[0].content), /claude-code sessions are open in this project/);
  const after = await api(app, "GET", "/sessions");
  assert.equal(after.filter((s) => s.declared_scope === "search").length, 0, "no session got a guessed intent");
});

test("a conversation continued with --continue keeps its session: the digest and one id once, its intent", async () => {
  const told = /Your Quorvane session id is ([0-9a-f]{32})\./g;
  const idIn = (record) => [...modelText(record.body).matchAll(told)].map((m) => m[1])[0] ?? "none";
  const first = await claude("tidy the auth folder", [
    { tool: "mcp__quorvane__quorvane_declare_intent", input: (record) => ({ description: "tidy the auth folder", session_id: idIn(record) }) },
    { text: "Declared." },
  ]);
  assert.equal(first.code, 0, first.err);
  const id = idIn(first.requests[0]);
  const second = await claude("go on", [{ text: "Going on." }], ["--continue"]);
  assert.equal(second.code, 0, second.err);
  const text = modelText(second.requests[0].body);
  // (The goal itself comes twice: in the digest, and in the project map the first run's intent answered.)
  assert.equal(count(text, "Quorvane Project Ground Truth"), 1, "the digest once in the continued conversation");
  assert.deepEqual([...text.matchAll(told)].map((m) => m[1]), [id], "one session id, the first run's");
  const sessions = await api(app, "GET", "/sessions");
  assert.equal(sessions.find((s) => s.id === id)?.declared_scope, "tidy-the-auth-folder", JSON.stringify(sessions));
});

test("no token the application holds reaches the model", () => {
  const secrets = secretsOf(app, project.project, project.root);
  assert.ok(secrets.length >= 2, "the local token and the project's MCP token");
  for (const request of model.requests) {
    for (const secret of secrets) assert.ok(!request.raw.includes(secret), `a token in a request to ${request.url}`);
  }
});

test("with the project's MCP server declined no text asks for a Quorvane tool, and the rules still come", async (t) => {
  // The user said no to the server in Claude Code's dialog, which keeps the answer here.
  const local = join(project.root, ".claude", "settings.local.json");
  const kept = readFileSync(local, "utf8");
  t.after(() => writeFileSync(local, kept));
  writeFileSync(local, JSON.stringify({ disabledMcpjsonServers: ["quorvane"] }));
  const run = await claude("read the login module", [{ tool: "Read", input: { file_path: login() } }, { text: "Read it." }]);
  await checkRun(run, project.root, [], () => {
    assert.equal(run.code, 0, "the run ended well");
    assert.equal(run.requests.length, 2, "one model request per step");
    const texts = run.requests.map((r) => modelText(r.body));
    // The model has none of the server's tools...
    assert.doesNotMatch(texts[0] + JSON.stringify(run.requests[0].body.tools ?? []), /mcp__quorvane/);
    // ...and nothing asks it to call one (the context's own tags are not tools).
    for (const text of texts) assert.doesNotMatch(text, /quorvane_(?!user_context)[a-z_]+/, text.slice(-3000));
    // What binds still comes: the digest's facts, the prompt instruction, the file's rule at the tool call.
    assert.equal(count(texts[0], GOAL_TEXT), 1, texts[0].slice(-3000));
    assert.equal(count(texts[0], "Everything above is binding"), 1, texts[0].slice(-3000));
    assert.equal(count(texts[0], "Quorvane governs this project"), 1, texts[0].slice(-3000));
    assert.equal(count(texts[1], RULE_TEXT), 1, texts[1].slice(-3000));
  });
});

test("in a worktree inside the project the digest comes and the file-mapped rule reaches the model at the tool call", async (t) => {
  // A worktree holds what git tracks: the team's hook settings are committed, as a worktree needs
  // them. Claude Code keeps its own worktrees in .claude/worktrees/.
  git(project.root, "add", ".claude/settings.json");
  git(project.root, "commit", "-q", "-m", "the team's hooks");
  const tree = join(project.root, ".claude", "worktrees", "tidy");
  git(project.root, "worktree", "add", "-q", "-b", "tidy", tree);
  t.after(() => {
    git(project.root, "worktree", "remove", "--force", tree);
    git(project.root, "branch", "-q", "-D", "tidy");
    git(project.root, "reset", "-q", "--soft", "HEAD~1");
    git(project.root, "reset", "-q");
  });
  writeFileSync(join(home, ".claude.json"), JSON.stringify({ projects: { [project.root]: { hasTrustDialogAccepted: true }, [tree]: { hasTrustDialogAccepted: true } } }));
  const file = join(tree, "src", "auth", "login.ts");
  const run = await claude("read the login module", [{ tool: "Read", input: { file_path: file } }, { text: "Read it." }], [], tree);
  await checkRun(run, tree, ["src/auth/login.ts"], () => {
    assert.equal(run.code, 0, "the run ended well");
    assert.equal(run.requests.length, 2, "one model request per step");
    const texts = run.requests.map((r) => modelText(r.body));
    assert.equal(count(texts[0], "Quorvane Project Ground Truth"), 1, texts[0].slice(-3000));
    assert.equal(count(texts[0], GOAL_TEXT), 1, texts[0].slice(-3000));
    assert.equal(count(texts[0], RULE_TEXT), 0);
    assert.equal(count(texts[1], RULE_TEXT), 1, texts[1].slice(-3000));
    assert.equal(count(texts[1], "is not the folder of the Quorvane project"), 0, texts[1].slice(-3000));
  });
});

test("a moved repository is told once where the project's folder is, and nothing reaches the model twice", async (t) => {
  // The repository moved, nothing else: the project's folder in Quorvane is still the old one.
  const { renameSync } = await import("node:fs");
  const moved = join(home, "work", "ledger-moved");
  renameSync(project.root, moved);
  t.after(() => renameSync(moved, project.root));
  writeFileSync(join(home, ".claude.json"), JSON.stringify({ projects: { [project.root]: { hasTrustDialogAccepted: true }, [moved]: { hasTrustDialogAccepted: true } } }));
  const file = join(moved, "src", "auth", "login.ts");
  const run = await claude(
    "tidy the login module",
    [
      { tool: "Read", input: { file_path: file } },
      { tool: "Edit", input: { file_path: file, old_string: "export function login() {}", new_string: "export default function login() {}" } },
      { text: "Done." },
    ],
    [],
    moved,
  );
  t.after(() => git(project.root, "checkout", "--", "src/auth/login.ts"));
  await checkRun(run, moved, ["src/auth/login.ts"], () => {
    assert.equal(run.code, 0, "the run ended well");
    assert.equal(run.requests.length, 3, "one model request per step");
    const texts = run.requests.map((r) => modelText(r.body));
    const told = `this folder (${moved}) is not the folder of the Quorvane project "Ledger", which is connected to ${project.root}.`;
    // Told once, at the start, with the way to reconnect; nothing more in the session.
    assert.equal(count(texts[0], told), 1, texts[0].slice(-3000));
    assert.equal(count(texts[0], "give Quorvane this folder as the project's folder (connect it on the project's import page"), 1);
    assert.equal(count(texts.at(-1), told), 1, "told once in the whole session");
    for (const text of texts) {
      // Nothing claims the project's rules bind here, and no fact comes twice.
      assert.equal(count(text, "Quorvane governs this project"), 0, text.slice(-3000));
      assert.equal(count(text, "Quorvane Project Ground Truth"), 0, text.slice(-3000));
      assert.ok(count(text, GOAL_TEXT) <= 1, text.slice(-3000));
      assert.ok(count(text, CONSTRAINT_TEXT) <= 1, text.slice(-3000));
      assert.equal(count(text, RULE_TEXT), 0, text.slice(-3000));
    }
  });
});

test("a session refused because another project is active is told so once, and nothing claims the folder's rules", async () => {
  // Another project, in a folder of its own, is the active one.
  const otherRoot = join(home, "work", "other");
  mkdirSync(otherRoot, { recursive: true });
  git(otherRoot, "init", "-q", "-b", "main");
  const other = await api(app, "POST", "/project", { name: "Other-Active", goal_statement: "Something else." });
  await api(app, "POST", "/import/connect", { project_id: other.id, path: otherRoot });
  await api(app, "POST", `/internal/active-project/${other.id}`, {});
  const told = "Quorvane is not applying this folder's project rules in this session";

  const run = await claude("tidy the login module", [
    { tool: "Read", input: { file_path: login() } },
    { text: "Done." },
  ]);
  await checkRun(run, project.root, [], () => {
    assert.equal(run.code, 0, "the run ended well");
    assert.equal(run.requests.length, 2, "one model request per step");
    const texts = run.requests.map((r) => modelText(r.body));
    // Told once, at the start, naming the active project; nothing more in the session.
    assert.equal(count(texts[0], told), 1, texts[0]);
    assert.match(texts[0], /"Other-Active" is the active one/);
    assert.equal(count(texts[1], told), 1, "told once in the whole session");
    for (const text of texts) {
      // No digest, no prompt instruction, no rule of the folder: nothing claims its rules hold.
      assert.equal(count(text, "Quorvane Project Ground Truth"), 0, text);
      assert.equal(count(text, "Quorvane governs this project"), 0, text);
      assert.equal(count(text, RULE_TEXT), 0, text);
      assert.equal(count(text, GOAL_TEXT), 0, text);
    }
  });
});

test("with the application stopped the agent runs normally", async () => {
  await stopApp(app);
  const steps = (root) => [{ tool: "Read", input: { file_path: join(root, "src", "auth", "login.ts") } }, { text: "Read it." }];
  // The same run in a copy of the repository Quorvane was never installed into: the floor.
  const plain = join(home, "work", "plain");
  mkdirSync(join(plain, "src", "auth"), { recursive: true });
  writeFileSync(join(plain, "src", "auth", "login.ts"), "export function login() {}\n");
  const floor = await claude("read the login module", steps(plain), [], plain);
  await checkRun(floor, plain, [], () => assert.equal(floor.code, 0, "the run without Quorvane ended well"));
  const run = await claude("read the login module", steps(project.root));
  await checkRun(run, project.root, [], () => {
    assert.equal(run.code, 0, "the run ended well");
    assert.equal(JSON.parse(run.out).result, "Read it.");
    assert.equal(run.err.trim(), "", "nothing said on the agent's standard error");
    for (const request of run.requests) assert.doesNotMatch(modelText(request.body), /hook (failed|error)|quorvane-hook/i);
    // The model is told Quorvane is not running, once, and asked to use none of its tools.
    const first = modelText(run.requests[0].body);
    assert.equal(count(first, "Quorvane is not running"), 1, first.slice(-3000));
    for (const demand of ["do it first", "you must have checked", "Working loop", "Everything above is binding"]) {
      assert.equal(count(first, demand), 0, `${demand} in ${first.slice(-3000)}`);
    }
    assert.equal(count(first, GOAL_TEXT), 1, "the project's facts still come, once");
    console.log(`# claude with the application stopped: ${run.ms} ms, without Quorvane: ${floor.ms} ms`);
    // A hook that waited out its budget on each call would add seconds.
    assert.ok(run.ms < floor.ms + 5000, `${run.ms} ms against ${floor.ms} ms without Quorvane`);
  });
});

test("uninstall leaves the repository as it was and the user's files byte-identical", async () => {
  app = await startApp(home);
  if (project.approvalWrittenByTest) {
    // The test's own approval file is the test's to take away.
    const { rmSync } = await import("node:fs");
    rmSync(join(project.root, ".claude", "settings.local.json"));
  }
  await api(app, "POST", "/agents/claude-code/uninstall", { project_id: project.id });
  assert.equal(git(project.root, "status", "--porcelain", "--ignored"), "");
  assert.equal(readFileSync(join(project.root, ".claude", "settings.json"), "utf8"), USER_SETTINGS);
  assert.equal(readFileSync(join(project.root, "CLAUDE.md"), "utf8"), USER_MEMORY);
});
