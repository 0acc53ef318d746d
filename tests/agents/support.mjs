// What the agent tests share: the application started on a throwaway home, the project the
// agents work in (a git repository with a rule mapped by glob and a regex constraint), the real
// agents run headless in that home against the stand-in model server, and the texts the model
// received.
//   QUORVANE_BIN: the application binary (default ../../build/quorvane)
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, writeFileSync, existsSync, rmSync, readdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve, dirname } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
export const binary = process.env.QUORVANE_BIN ?? resolve(here, "../../build/quorvane");
const bin = (name) => join(here, "node_modules", ".bin", name);
export const agentBin = { claude: bin("claude"), codex: bin("codex"), gemini: bin("gemini") };

export const RULE_TEXT = "Every login goes through the token service.";
export const GOAL_TEXT = "Ship the ledger reconciliation service.";
export const CONSTRAINT_TEXT = "no default exports";

export function waitFor(check, what, timeoutMs = 20000) {
  const start = Date.now();
  return new Promise((resolvePromise, reject) => {
    const poll = () => {
      const value = check();
      if (value) return resolvePromise(value);
      if (Date.now() - start > timeoutMs) return reject(new Error(`timed out waiting for ${what}`));
      setTimeout(poll, 50);
    };
    poll();
  });
}

export function makeHome() {
  return mkdtempSync(join(process.env.TMPDIR ?? tmpdir(), "quorvane-agents-"));
}

// The environment every process of a test runs in: the throwaway home and nothing of the
// user's (no agent keys, no proxies, no telemetry).
export function baseEnv(home, extra = {}) {
  return {
    PATH: process.env.PATH,
    HOME: home,
    XDG_DATA_HOME: join(home, "xdg-data"),
    XDG_CONFIG_HOME: join(home, "xdg-config"),
    XDG_CACHE_HOME: join(home, "xdg-cache"),
    XDG_RUNTIME_DIR: home,
    TMPDIR: join(home, "tmp"),
    NO_COLOR: "1",
    LANG: "C.UTF-8",
    ...extra,
  };
}

export async function startApp(home) {
  mkdirSync(join(home, "tmp"), { recursive: true });
  const env = baseEnv(home, { SPDLOG_LEVEL: "info" });
  const output = [];
  const child = spawn(binary, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  child.stdout.on("data", (chunk) => output.push(chunk.toString()));
  child.stderr.on("data", (chunk) => output.push(chunk.toString()));
  const line = await waitFor(() => output.join("").match(/Open Quorvane at (http:\/\/127\.0\.0\.1:\d+)\/#token=([0-9a-f]{64})/), "the launch address");
  return { child, home, output, origin: line[1], token: line[2] };
}

export async function stopApp(app) {
  if (app.child.exitCode === null && app.child.signalCode === null) {
    const exited = new Promise((r) => app.child.once("exit", r));
    app.child.kill("SIGTERM");
    await exited;
  }
}

export async function api(app, method, path, body) {
  const response = await fetch(`${app.origin}/api/v1/internal${path}`, {
    method,
    headers: { "Content-Type": "application/json", "X-Quorvane-Local-Token": app.token },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  if (!response.ok) throw new Error(`${method} ${path}: ${response.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

export function git(cwd, ...args) {
  return execFileSync("git", args, {
    cwd,
    encoding: "utf8",
    env: { ...process.env, GIT_AUTHOR_NAME: "t", GIT_AUTHOR_EMAIL: "t@t", GIT_COMMITTER_NAME: "t", GIT_COMMITTER_EMAIL: "t@t" },
  });
}

// A git repository with the user's own files (committed), and a project on it: the goal, an
// "Auth" rule on src/auth/**, and a constraint whose pattern the agent's edit will break.
export async function makeProject(app, userFiles = {}) {
  const root = join(app.home, "work", "ledger");
  const files = {
    "src/auth/login.ts": "export function login() {}\n",
    "src/other/util.ts": "export const x = 1;\n",
    ...userFiles,
  };
  for (const [path, text] of Object.entries(files)) {
    mkdirSync(dirname(join(root, path)), { recursive: true });
    writeFileSync(join(root, path), text);
  }
  git(root, "init", "-q", "-b", "main");
  git(root, "add", "-A");
  git(root, "commit", "-q", "-m", "start");
  const project = await api(app, "POST", "/project", { name: "Ledger", goal_statement: GOAL_TEXT });
  await api(app, "PUT", `/project/${project.id}`, {
    constraints: JSON.stringify([{ constraint: CONSTRAINT_TEXT, pattern: "^export default" }]),
  });
  const rule = await api(app, "POST", "/context-nodes", {
    project_id: project.id,
    name: "Auth",
    type: "rule",
    scope_level: "feature",
    scope_name: "auth",
    content: RULE_TEXT,
  });
  await api(app, "POST", "/file-mappings", { project_id: project.id, glob_pattern: "src/auth/**", context_node_id: rule.id });
  await api(app, "POST", "/import/connect", { project_id: project.id, path: root });
  const stored = await api(app, "GET", `/project/${project.id}`);
  return { root, id: project.id, ruleId: rule.id, project: stored };
}

// Every secret the application holds for this home: the local token, the project's MCP token,
// and any token-like file in ~/.quorvane.
export function secretsOf(app, project, root) {
  const secrets = new Set([app.token]);
  if (project?.mcp_token) secrets.add(project.mcp_token);
  // The project's MCP token as the install wrote it for the agents (the internal reads leave it out).
  for (const file of [".mcp.json", ".codex/config.toml", ".cursor/mcp.json"]) {
    if (!root || !existsSync(join(root, file))) continue;
    for (const match of readFileSync(join(root, file), "utf8").matchAll(/[0-9a-f]{64}/g)) secrets.add(match[0]);
  }
  const folder = join(app.home, ".quorvane");
  if (existsSync(folder)) {
    for (const name of readdirSync(folder)) {
      if (!/token|secret|key/i.test(name)) continue;
      try {
        const text = readFileSync(join(folder, name), "utf8").trim();
        if (/^[0-9a-f]{32,}$/i.test(text)) secrets.add(text);
      } catch {
        // not a text file
      }
    }
  }
  return [...secrets];
}

// Runs an agent to its end; resolves with its exit code, output and wall time.
export function runAgent(command, args, { cwd, env, timeoutMs = 120000 }) {
  return new Promise((resolvePromise) => {
    const started = Date.now();
    const child = spawn(command, args, { cwd, env, stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    let err = "";
    child.stdout.on("data", (c) => (out += c));
    child.stderr.on("data", (c) => (err += c));
    const timer = setTimeout(() => child.kill("SIGKILL"), timeoutMs);
    child.on("exit", (code, signal) => {
      clearTimeout(timer);
      resolvePromise({ code, signal, out, err, ms: Date.now() - started });
    });
  });
}

// What a run of an agent showed, for a failing check to print: its exit, its error output, the
// end of its standard output (Codex's events say there why a tool call failed), how many requests
// reached the model, and the project's files as they are now (git's view of the changes and the
// named files' contents), so that a failure on another machine reads without running it again.
export function runReport(run, root, files = []) {
  const tail = (text, chars) => (text.length > chars ? `…${text.slice(-chars)}` : text);
  const lines = [
    `the agent exited with ${run.code === null ? `signal ${run.signal}` : `code ${run.code}`} after ${run.ms} ms;` +
      ` ${run.requests?.length ?? "no"} requests reached the model`,
    `its standard error:\n${tail(run.err, 4000).trimEnd() || "(nothing)"}`,
    `the end of its standard output:\n${tail(run.out, 6000).trimEnd() || "(nothing)"}`,
  ];
  if (root) {
    let status;
    try {
      status = git(root, "status", "--porcelain").trimEnd() || "(no change)";
    } catch (error) {
      status = `(git status failed: ${error.message})`;
    }
    lines.push(`the project's changes (git status):\n${status}`);
    for (const file of files) {
      let text;
      try {
        text = JSON.stringify(readFileSync(join(root, file), "utf8"));
      } catch (error) {
        text = `(unreadable: ${error.code ?? error.message})`;
      }
      lines.push(`${file}: ${text}`);
    }
  }
  return lines.join("\n");
}

// Runs the checks of a run; a failing one fails with what the run showed (see runReport) beside
// its own message.
export async function checkRun(run, root, files, checks) {
  try {
    await checks();
  } catch (error) {
    throw new Error(`${error.message}\n--- what the run showed ---\n${runReport(run, root, files)}`, { cause: error });
  }
}

// Every string a request carries to the model, in order (system prompt, messages, tool
// results), joined: what the model reads.
export function modelText(body) {
  const parts = [];
  const walk = (value) => {
    if (typeof value === "string") parts.push(value);
    else if (Array.isArray(value)) value.forEach(walk);
    else if (value && typeof value === "object") Object.values(value).forEach(walk);
  };
  walk(body?.system);
  walk(body?.messages);
  walk(body?.input);
  walk(body?.instructions);
  walk(body?.contents);
  walk(body?.systemInstruction);
  return parts.join("\n");
}

// Every string inside a value (a tool's answer, an input item), joined.
export function allText(value) {
  const parts = [];
  const walk = (v) => {
    if (typeof v === "string") parts.push(v);
    else if (Array.isArray(v)) v.forEach(walk);
    else if (v && typeof v === "object") Object.values(v).forEach(walk);
  };
  walk(value);
  return parts.join("\n");
}

export function count(text, needle) {
  let n = 0;
  for (let at = text.indexOf(needle); at !== -1; at = text.indexOf(needle, at + needle.length)) n += 1;
  return n;
}

export function removeHome(home) {
  rmSync(home, { recursive: true, force: true });
}

export { readFileSync, writeFileSync, existsSync, mkdirSync, join };

// What each agent's hooks may print, as the application's adapter table holds it
// (src/integrations/adapters.h, kHookBudgets): { agent: { unit, budget, toolResultLimit, framing } }.
export function hookBudgets() {
  const header = readFileSync(resolve(here, "../../src/integrations/adapters.h"), "utf8");
  const number = (text) => text.replaceAll("'", "").split("*").map((part) => Number(part.trim())).reduce((a, b) => a * b, 1);
  const rows = {};
  const row = /\{"([a-z-]+)", TextUnit::(\w+), ([\d' *]+), ([\d' *]+), ([\d' *]+), (true|false)\}/g;
  for (const [, agent, unit, budget, toolResultLimit, framing, mcpTools] of header.matchAll(row)) {
    rows[agent] = { unit, budget: number(budget), toolResultLimit: number(toolResultLimit), framing: number(framing), mcpTools: mcpTools === "true" };
  }
  for (const agent of ["claude-code", "codex", "gemini"]) {
    if (!rows[agent]) throw new Error(`no hook budget for ${agent} in src/integrations/adapters.h`);
  }
  return rows;
}

// A text's size as the agent counts it: UTF-16 code units, UTF-8 bytes, or UTF-8 bytes with "<"
// and ">" written as entities.
export function sizeIn(unit, text) {
  if (unit === "Utf16") return text.length;
  const bytes = Buffer.byteLength(text, "utf8");
  if (unit === "Utf8") return bytes;
  return bytes + 3 * (text.match(/[<>]/g)?.length ?? 0);
}

// A probe's text: exactly `size` in `unit`, between a start and an end
// marker naming the event, filled mostly with a character the unit counts unlike the others (one
// outside the basic plane for UTF-16, a two-byte one for bytes, "<" where it is an entity).
export function probeText(event, unit, size) {
  const piece = { Utf16: "\u{1F600}", Utf8: "\u00e9", Utf8Escaped: "<" }[unit];
  const start = `[probe-start ${event}]`;
  const end = `[probe-end ${event}]`;
  let fill = "";
  while (sizeIn(unit, start + fill + piece + end) <= size - 40) fill += piece;
  while (sizeIn(unit, start + fill + "x" + end) <= size) fill += "x";
  return start + fill + end;
}

// The agents run headless in the throwaway home against the stand-in model, in `cwd`; each
// resolves with the run and the requests of its main loop. The configuration each needs in the
// home (trust, the stand-in as Codex's provider, Gemini's settings) is written by trustProject.
export function runClaude(model, home, cwd, prompt, steps, extraArgs = []) {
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

export function runCodex(model, home, cwd, prompt, steps) {
  model.play(steps);
  const env = baseEnv(home, { STANDIN_API_KEY: "sk-stand-in" });
  mkdirSync(env.TMPDIR, { recursive: true });
  const before = model.requests.length;
  return runAgent(
    agentBin.codex,
    ["exec", "--json", "--dangerously-bypass-approvals-and-sandbox", "--dangerously-bypass-hook-trust", "--skip-git-repo-check", prompt],
    { cwd, env },
  ).then((run) => ({ ...run, requests: model.requests.slice(before).filter((r) => r.main) }));
}

export function runGemini(model, home, cwd, prompt, steps) {
  model.play(steps);
  const env = baseEnv(home, { GEMINI_API_KEY: "sk-stand-in", GOOGLE_GEMINI_BASE_URL: model.url });
  mkdirSync(env.TMPDIR, { recursive: true });
  const before = model.requests.length;
  return runAgent(agentBin.gemini, ["-p", prompt, "--output-format", "json", "--yolo"], { cwd, env }).then(
    (run) => ({ ...run, requests: model.requests.slice(before).filter((r) => r.main) }),
  );
}

// The user's one-time choices for these folders in the throwaway home: Claude Code's trust
// dialog accepted, Codex's projects trusted with the stand-in as its model provider, Gemini CLI
// signed in with a key and its folder trust off.
export function trustFolders(home, model, folders) {
  writeFileSync(
    join(home, ".claude.json"),
    JSON.stringify({ projects: Object.fromEntries(folders.map((f) => [f, { hasTrustDialogAccepted: true }])) }),
  );
  mkdirSync(join(home, ".codex"), { recursive: true });
  writeFileSync(
    join(home, ".codex", "config.toml"),
    `model = "gpt-5.5"\nmodel_provider = "standin"\n\n[model_providers.standin]\nname = "Stand-in"\n` +
      `base_url = "${model.url}/v1"\nwire_api = "responses"\nenv_key = "STANDIN_API_KEY"\n\n` +
      folders.map((f) => `[projects."${f}"]\ntrust_level = "trusted"\n`).join("\n"),
  );
  mkdirSync(join(home, ".gemini"), { recursive: true });
  writeFileSync(
    join(home, ".gemini", "settings.json"),
    JSON.stringify({
      security: { auth: { selectedType: "gemini-api-key" }, folderTrust: { enabled: false } },
      privacy: { usageStatisticsEnabled: false },
      general: { disableAutoUpdate: true },
    }),
  );
}
