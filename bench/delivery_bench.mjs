// How many of a folder's rules reach each real agent's model: for each N of --rules (8, 20, 60,
// 180 by default) a fresh application and project whose src/auth/ is governed by N rules of 1,500
// characters, and a scripted session of --calls tool calls (12) in that folder by Claude Code,
// Codex and (with Node.js 20) Gemini CLI against the stand-in model server. For each it prints
// how many rules the first tool answer holds whole, how many it names, how many have reached the
// model whole by the session's last request, and whether any request held the agent's own note
// that a hook answer was too long for it. Run by hand after scripts/setup --test and a build:
//   node bench/delivery_bench.mjs [--rules 8,20,60,180] [--calls 12]
// QUORVANE_BIN names the application binary (default build/quorvane).
import { startModelServer } from "../tests/agents/model_server.mjs";
import {
  agentBin, api, count, existsSync, git, join, makeHome, mkdirSync, modelText, removeHome, runClaude, runCodex,
  runGemini, startApp, stopApp, trustFolders, writeFileSync,
} from "../tests/agents/support.mjs";

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at === -1 ? fallback : args[at + 1];
};
const sizes = option("--rules", "8,20,60,180").split(",").map(Number);
const calls = Number(option("--calls", 12));
const withGemini = Number(process.versions.node.split(".")[0]) >= 20 && existsSync(agentBin.gemini);
if (!withGemini) console.log("gemini: skipped (needs Node.js 20 and the optional package)");

function ruleContent(tag) {
  const end = ` [${tag} end]`;
  let text = `[${tag} start] \u{1F600} \u65E5 <b> `;
  while (text.length + end.length < 1500) text += "q";
  return text + end;
}

const cutNotes = [/Output too large/, /truncated output/, /Tool output truncated/];

async function measure(n) {
  const model = await startModelServer();
  const home = makeHome();
  const app = await startApp(home);
  try {
    const root = join(home, "work", "ledger");
    mkdirSync(join(root, "src", "auth"), { recursive: true });
    for (let i = 0; i < calls; i += 1) writeFileSync(join(root, "src", "auth", `f${i}.ts`), `export const f${i} = ${i};\n`);
    git(root, "init", "-q", "-b", "main");
    git(root, "add", "-A");
    git(root, "commit", "-q", "-m", "start");
    const project = await api(app, "POST", "/project", { name: "Ledger", goal_statement: "Ship the ledger." });
    const rules = [];
    for (let i = 0; i < n; i += 1) {
      const name = `Auth rule ${String(i).padStart(3, "0")}`;
      const content = ruleContent(name);
      const node = await api(app, "POST", "/context-nodes", {
        project_id: project.id, name, type: "rule", scope_level: "feature", scope_name: "auth", content,
      });
      await api(app, "POST", "/file-mappings", { project_id: project.id, glob_pattern: "src/auth/**", context_node_id: node.id });
      rules.push({ name, content });
    }
    await api(app, "POST", "/import/connect", { project_id: project.id, path: root });
    await api(app, "POST", "/agents/claude-code/install", { project_id: project.id, approve_mcp: true });
    await api(app, "POST", "/agents/codex/install", { project_id: project.id });
    if (withGemini) await api(app, "POST", "/hooks/install", { agent_id: "gemini", project_id: project.id });
    trustFolders(home, model, [root]);

    const read = (tool, key) => Array.from({ length: calls }, (_, i) => ({ tool, input: { [key]: join(root, "src", "auth", `f${i}.ts`) } }));
    const runs = {
      claude: () => runClaude(model, home, root, "read the auth module", [...read("Read", "file_path"), { text: "Done." }]),
      codex: () => runCodex(model, home, root, "extend the auth module", [
        ...Array.from({ length: calls }, (_, i) => ({
          tool: "apply_patch", custom: true, input: `*** Begin Patch\n*** Add File: src/auth/new${i}.ts\n+export const n${i} = ${i};\n*** End Patch\n`,
        })),
        { text: "Done." },
      ]),
    };
    if (withGemini) runs.gemini = () => runGemini(model, home, root, "read the auth module", [...read("read_file", "file_path"), { text: "Done." }]);
    for (const [agent, run] of Object.entries(runs)) {
      const result = await run();
      git(root, "clean", "-fdq", "src");
      const texts = result.requests.map((r) => modelText(r.body));
      // Gemini CLI writes the rules' angle brackets as entities.
      const shown = (content) => (agent === "gemini" ? content.replaceAll("<", "&lt;").replaceAll(">", "&gt;") : content);
      const whole = (text) => rules.filter((rule) => count(text, shown(rule.content)) > 0).length;
      const first = texts[1] ?? "";
      const named = rules.filter((rule) => first.includes(rule.name)).length;
      const cut = texts.some((text) => cutNotes.some((note) => note.test(text)));
      console.log(
        `N=${n} ${agent}: exit ${result.code}, ${texts.length} model requests; first answer ${whole(first)}/${n} whole, ` +
          `${named}/${n} named; after ${calls} calls ${whole(texts.at(-1) ?? "")}/${n} whole; agent's cut note seen: ${cut ? "yes" : "no"}`,
      );
    }
  } finally {
    await stopApp(app);
    await model.close();
    removeHome(home);
  }
}

for (const n of sizes) await measure(n);
