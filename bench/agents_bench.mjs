// What Quorvane adds to a real agent's run: a scripted run of five tool calls by each agent
// (Claude Code, Codex, and Gemini CLI where Node.js admits it) in a project with Quorvane
// installed, against the same run in a copy without it, both against the stand-in model server;
// and each installed hook command, run as the agent runs it (sh -c, the event on standard input),
// against `sh -c true`. Run by hand after scripts/setup --test and a build:
//   node bench/agents_bench.mjs [--rounds N] [--hook-runs N]
// QUORVANE_BIN names the application binary (default build/quorvane).
import { spawnSync } from "node:child_process";
import { cpSync, rmSync } from "node:fs";
import { startModelServer } from "../tests/agents/model_server.mjs";
import {
  agentBin, api, baseEnv, existsSync, git, join, makeHome, makeProject, mkdirSync, readFileSync, removeHome,
  runAgent, startApp, stopApp, writeFileSync,
} from "../tests/agents/support.mjs";

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at === -1 ? fallback : Number(args[at + 1]);
};
const rounds = option("--rounds", 5);
const hookRuns = option("--hook-runs", 30);

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const p90 = (values) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(values.length * 0.9))];

const model = await startModelServer();
const home = makeHome();
const app = await startApp(home);
const project = await makeProject(app);
const plain = join(home, "work", "plain");
cpSync(project.root, plain, { recursive: true });

await api(app, "POST", "/agents/claude-code/install", { project_id: project.id });
await api(app, "POST", "/agents/codex/install", { project_id: project.id });
const withGemini = Number(process.versions.node.split(".")[0]) >= 20 && existsSync(agentBin.gemini);
if (withGemini) await api(app, "POST", "/hooks/install", { agent_id: "gemini", project_id: project.id });

writeFileSync(join(home, ".claude.json"), JSON.stringify({ projects: { [project.root]: { hasTrustDialogAccepted: true }, [plain]: { hasTrustDialogAccepted: true } } }));
mkdirSync(join(home, ".codex"), { recursive: true });
writeFileSync(
  join(home, ".codex", "config.toml"),
  `model = "gpt-5.5"\nmodel_provider = "standin"\n\n[model_providers.standin]\nname = "Stand-in"\nbase_url = "${model.url}/v1"\n` +
    `wire_api = "responses"\nenv_key = "STANDIN_API_KEY"\n\n[projects."${project.root}"]\ntrust_level = "trusted"\n\n[projects."${plain}"]\ntrust_level = "trusted"\n`,
);
mkdirSync(join(home, ".gemini"), { recursive: true });
writeFileSync(join(home, ".gemini", "settings.json"), JSON.stringify({ security: { auth: { selectedType: "gemini-api-key" }, folderTrust: { enabled: false } }, privacy: { usageStatisticsEnabled: false } }));

const env = baseEnv(home, {
  ANTHROPIC_BASE_URL: model.url, ANTHROPIC_API_KEY: "sk-stand-in", CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: "1",
  STANDIN_API_KEY: "sk-stand-in", GEMINI_API_KEY: "sk-stand-in", GOOGLE_GEMINI_BASE_URL: model.url,
});
mkdirSync(env.TMPDIR, { recursive: true });

const file = (root, path) => join(root, path);
const agents = {
  claude: {
    steps: (root) => [
      { tool: "Read", input: { file_path: file(root, "src/auth/login.ts") } },
      { tool: "Read", input: { file_path: file(root, "src/other/util.ts") } },
      { tool: "Edit", input: { file_path: file(root, "src/other/util.ts"), old_string: "x = 1", new_string: "x = 2" } },
      { tool: "Edit", input: { file_path: file(root, "src/other/util.ts"), old_string: "x = 2", new_string: "x = 1" } },
      { tool: "Read", input: { file_path: file(root, "src/auth/login.ts") } },
      { text: "Done." },
    ],
    run: (root) => runAgent(agentBin.claude, ["-p", "tidy", "--output-format", "json", "--allowedTools", "Read,Edit"], { cwd: root, env }),
  },
  codex: {
    steps: () => {
      const patch = (from, to) => ({ tool: "apply_patch", custom: true, input: `*** Begin Patch\n*** Update File: src/other/util.ts\n@@\n-export const x = ${from};\n+export const x = ${to};\n*** End Patch\n` });
      return [patch(1, 2), patch(2, 3), patch(3, 4), patch(4, 5), patch(5, 1), { text: "Done." }];
    },
    run: (root) => runAgent(agentBin.codex, ["exec", "--json", "-s", "workspace-write", "--dangerously-bypass-hook-trust", "tidy"], { cwd: root, env }),
  },
};
if (withGemini) {
  agents.gemini = {
    steps: (root) => [1, 2, 3, 4, 5].map(() => ({ tool: "read_file", input: { file_path: file(root, "src/auth/login.ts") } })).concat([{ text: "Done." }]),
    run: (root) => runAgent(agentBin.gemini, ["-p", "tidy", "--output-format", "json", "--yolo"], { cwd: root, env }),
  };
} else {
  console.log("gemini: skipped (needs Node.js 20 and the optional package)");
}

console.log(`agent runs: ${rounds} rounds, each alternating which copy goes first; wall time in ms`);
for (const [name, agent] of Object.entries(agents)) {
  const times = { installed: [], plain: [] };
  for (let round = 0; round < rounds; round++) {
    const order = round % 2 ? ["plain", "installed"] : ["installed", "plain"];
    for (const which of order) {
      const root = which === "installed" ? project.root : plain;
      model.play(agent.steps(root));
      const result = await agent.run(root);
      if (result.code !== 0) throw new Error(`${name} (${which}) exited ${result.code}: ${result.err.slice(0, 500)}`);
      times[which].push(result.ms);
    }
    git(project.root, "checkout", "-q", "--", "src");
  }
  const added = median(times.installed) - median(times.plain);
  console.log(`${name}: with Quorvane median ${median(times.installed)} (p90 ${p90(times.installed)}), without ${median(times.plain)} (p90 ${p90(times.plain)}): added ${added} ms for 5 tool calls`);
}

// Each installed hook command as the agent runs it.
function timeShell(command, input) {
  const samples = [];
  for (let i = 0; i < hookRuns; i++) {
    const start = process.hrtime.bigint();
    const run = spawnSync("sh", ["-c", command], { cwd: project.root, env, input, encoding: "utf8" });
    samples.push(Number(process.hrtime.bigint() - start) / 1e6);
    if (run.status !== 0) throw new Error(`${command}: exit ${run.status}`);
  }
  return samples;
}
const floor = timeShell("true", "");
console.log(`\nhook commands, ${hookRuns} runs each, ms: floor sh -c true median ${median(floor).toFixed(2)} p90 ${p90(floor).toFixed(2)}`);
// The application's own health route fetched by curl, process start included: what a hook
// command is measured against.
if (spawnSync("sh", ["-c", "command -v curl"]).status === 0) {
  const curl = timeShell(`curl -s -o /dev/null ${app.origin}/api/v1/health`, "");
  console.log(`curl of /api/v1/health: median ${median(curl).toFixed(2)} p90 ${p90(curl).toFixed(2)}`);
}
const settings = JSON.parse(readFileSync(join(project.root, ".claude", "settings.json"), "utf8"));
const event = (name, extra = {}) => JSON.stringify({ session_id: "bench-session", cwd: project.root, hook_event_name: name, ...extra });
const toolEvent = (name) => event(name, { tool_name: "Read", tool_input: { file_path: join(project.root, "src/auth/login.ts") } });
for (const [name, entries] of Object.entries(settings.hooks ?? {})) {
  entries.forEach((entry, index) => {
    for (const hook of entry.hooks ?? []) {
      const input = name.includes("ToolUse") ? toolEvent(name) : event(name, { source: "startup", prompt: "tidy" });
      const samples = timeShell(hook.command, input);
      console.log(`claude ${name}[${index}]: median ${median(samples).toFixed(2)} p90 ${p90(samples).toFixed(2)} (${(median(samples) / median(floor)).toFixed(1)}x the floor)`);
    }
  });
}

await stopApp(app);
await model.close();
rmSync(plain, { recursive: true, force: true });
removeHome(home);
