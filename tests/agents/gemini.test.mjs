// The real Gemini CLI, headless, with the hooks the application renders for it, pointed at the
// stand-in model server. Gemini CLI needs Node.js 20 or later: with an older Node.js (Debian 12
// ships 18) the test is skipped and says why.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startModelServer } from "./model_server.mjs";
import {
  agentBin, api, baseEnv, checkRun, count, existsSync, git, join, makeHome, makeProject, modelText, readFileSync,
  removeHome, runAgent, secretsOf, startApp, stopApp, writeFileSync, mkdirSync, RULE_TEXT, GOAL_TEXT,
} from "./support.mjs";

const major = Number(process.versions.node.split(".")[0]);
const skip =
  major < 20
    ? `Gemini CLI needs Node.js 20 or later; this is Node.js ${process.versions.node}`
    : !existsSync(agentBin.gemini)
      ? "Gemini CLI is not installed (an optional package of tests/agents)"
      : false;
if (skip) console.log(`# gemini: skipped: ${skip}`);

let model;
let app;
let project;
let home;
const USER_SETTINGS = '{\n  "ui": { "theme": "Default" }\n}\n';

before(async () => {
  if (skip) return;
  model = await startModelServer();
  home = makeHome();
  app = await startApp(home);
  project = await makeProject(app, { ".gemini/settings.json": USER_SETTINGS });
  await api(app, "POST", "/hooks/install", { agent_id: "gemini", project_id: project.id });
  mkdirSync(join(home, ".gemini"), { recursive: true });
  writeFileSync(
    join(home, ".gemini", "settings.json"),
    JSON.stringify({
      security: { auth: { selectedType: "gemini-api-key" }, folderTrust: { enabled: false } },
      privacy: { usageStatisticsEnabled: false },
      general: { disableAutoUpdate: true },
    }),
  );
});

after(async () => {
  if (app) await stopApp(app);
  await model?.close();
  if (home) removeHome(home);
});

function gemini(prompt, steps) {
  model.play(steps);
  const env = baseEnv(home, { GEMINI_API_KEY: "sk-stand-in", GOOGLE_GEMINI_BASE_URL: model.url });
  mkdirSync(env.TMPDIR, { recursive: true });
  const before = model.requests.length;
  return runAgent(agentBin.gemini, ["-p", prompt, "--output-format", "json", "--yolo"], { cwd: project.root, env }).then(
    (run) => ({ ...run, requests: model.requests.slice(before).filter((r) => r.main) }),
  );
}

test("the project's context at session start and a file's rule after the tool, each once", { skip }, async () => {
  const login = join(project.root, "src", "auth", "login.ts");
  const run = await gemini("read the login module twice", [
    { tool: "read_file", input: { file_path: login } },
    { tool: "read_file", input: { file_path: login } },
    { text: "Done." },
  ]);
  await checkRun(run, project.root, ["src/auth/login.ts"], () => {
    assert.equal(run.code, 0, "the run ended well");
    assert.equal(run.requests.length, 3);
    const texts = run.requests.map((r) => modelText(r.body));
    assert.equal(count(texts[0], GOAL_TEXT), 1, "the goal once at session start");
    assert.equal(count(texts[0], RULE_TEXT), 0);
    assert.equal(count(texts[1], RULE_TEXT), 1, "the file's rule after the first tool call on it");
    assert.equal(count(texts[2], RULE_TEXT), 1, "and once for the session");
    // Gemini escapes angle brackets in hook text: what reaches its model carries none of ours as
    // escapes, so the model reads the markup as written.
    assert.doesNotMatch(texts.join("\n"), /&lt;|&gt;/);
  });
});

test("no token the application holds reaches the model", { skip }, () => {
  const secrets = secretsOf(app, project.project, project.root);
  for (const request of model.requests) {
    for (const secret of secrets) assert.ok(!request.raw.includes(secret), `a token in a request to ${request.url}`);
  }
});

test("a session refused because another project is active is told so once, to the model and the user", { skip }, async (t) => {
  // Another project, in a folder of its own, is the active one.
  const otherRoot = join(home, "work", "other");
  mkdirSync(otherRoot, { recursive: true });
  git(otherRoot, "init", "-q", "-b", "main");
  const other = await api(app, "POST", "/project", { name: "Other-Active", goal_statement: "Something else." });
  await api(app, "POST", "/import/connect", { project_id: other.id, path: otherRoot });
  await api(app, "POST", `/internal/active-project/${other.id}`, {});
  t.after(() => api(app, "POST", `/internal/active-project/${project.id}`, {}));
  const told = "Quorvane is not applying this folder's project rules in this session";
  const login = join(project.root, "src", "auth", "login.ts");
  const run = await gemini("read the login module", [{ tool: "read_file", input: { file_path: login } }, { text: "Done." }]);
  await checkRun(run, project.root, [], () => {
    assert.equal(run.code, 0, "the run ended well");
    const texts = run.requests.map((r) => modelText(r.body));
    assert.equal(count(texts[0], told), 1, texts[0]);
    assert.equal(count(texts.at(-1), told), 1, "told once in the whole session");
    assert.equal(count(run.err + run.out, told), 1, `shown to the user once: ${run.err}`);
    for (const text of texts) {
      assert.equal(count(text, RULE_TEXT), 0, text);
      assert.equal(count(text, GOAL_TEXT), 0, text);
    }
  });
});

test("uninstall leaves the repository as it was and the user's settings byte-identical", { skip }, async () => {
  await api(app, "POST", "/hooks/uninstall", { agent_id: "gemini", project_id: project.id });
  assert.equal(git(project.root, "status", "--porcelain", "--ignored"), "");
  assert.equal(readFileSync(join(project.root, ".gemini", "settings.json"), "utf8"), USER_SETTINGS);
});
