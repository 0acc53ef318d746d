// Project settings in a real browser against the running application: rename, the diagnostic
// log export into a real ZIP, the enforcement review against a stand-in gateway, the agents
// with an install and the token rotation followed by "Reinstall all", and the deletion after
// its confirmation. The project lives in a temporary folder; the gateway is a loopback server.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { binary, distIndex, existsSync, launchBrowser, screenshot, startApp, stopApp, apiCall } from "./support.mjs";

let started;
let browser;
let gateway;
let gatewayCalls = [];
let projectId;
let projectDir;

const api = (method, path, body) => apiCall(started.origin, started.token, method, path, body);

function bridge(command, args = {}) {
  return fetch(`${started.origin}/__shell/invoke/${command}`, {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Quorvane-Local-Token": started.token },
    body: JSON.stringify(args),
  });
}

// The token the agent's MCP file carries: the one text in it that the agent routes accept.
function tokensIn(file) {
  return [...new Set(readFileSync(file, "utf8").match(/[A-Za-z0-9_-]{32,}/g) ?? [])].filter((text) => text !== projectId);
}

function agentStatus(token) {
  return fetch(`${started.origin}/api/v1/mcp/project`, { headers: { "X-Quorvane-Project-Token": token } }).then((r) => r.status);
}

before(async () => {
  assert.ok(existsSync(binary), `application binary missing: ${binary}`);
  assert.ok(existsSync(distIndex), "ui/dist is not built");
  // The stand-in gateway answers the enforcement derivation with one enforceable constraint and
  // one non-goal that no machine can check.
  gateway = createServer((request, response) => {
    let body = "";
    request.on("data", (chunk) => (body += chunk));
    request.on("end", () => {
      gatewayCalls.push({ url: request.url, body: JSON.parse(body || "{}") });
      response.writeHead(200, { "Content-Type": "application/json" });
      response.end(
        JSON.stringify({
          result: {
            proposals: [
              { target_kind: "constraint", target_ref: "constraints[0]", enforceable: true, reason: "A pattern finds it", pattern: "eval\\(", severity: "error" },
              { target_kind: "non_goal", target_ref: "non_goals[0]", enforceable: false, reason: "A product choice" },
            ],
          },
          usage: { tokens_consumed: 30, cost_usd: 0.001, remaining_usd: 9.9, budget_usd: 10 },
        }),
      );
    });
  });
  await new Promise((resolve) => gateway.listen(0, "127.0.0.1", resolve));
  started = await startApp({
    env: { QUORVANE_GATEWAY_URL: `http://127.0.0.1:${gateway.address().port}`, QUORVANE_AUTH_TOKEN: "stand-in-token" },
  });
  projectDir = join(started.home, "settings-project");
  mkdirSync(join(projectDir, ".cursor"), { recursive: true });
  mkdirSync(join(projectDir, ".claude"), { recursive: true });
  const project = await api("POST", "/project", {
    name: "Settled",
    goal_statement: "Keep settings honest",
    constraints: JSON.stringify(["Never call eval in the source tree"]),
    non_goals: JSON.stringify(["A mobile app"]),
  });
  projectId = project.id;
  await api("POST", "/import/connect", { project_id: projectId, path: projectDir });
  assert.equal((await bridge("set_active_project", { projectId })).status, 200);
  await api("POST", "/agents/claude-code/install", { project_id: projectId });
  browser = await launchBrowser(started.home);
});

after(async () => {
  await browser?.close();
  if (started) await stopApp(started);
  await new Promise((resolve) => gateway?.close(resolve));
});

async function openSettings() {
  const { name } = await api("GET", `/project/${projectId}`);
  const page = await browser.newPage();
  await page.addInitScript(
    ([id, name]) => {
      if (!sessionStorage.getItem("ops-settings-seeded")) {
        localStorage.setItem("quorvane_project_id", id);
        localStorage.setItem("quorvane_project_name", name);
        sessionStorage.setItem("ops-settings-seeded", "1");
      }
    },
    [projectId, name],
  );
  await page.goto(`${started.origin}/#token=${started.token}`);
  await page.getByRole("button", { name: "Project Settings" }).click();
  await page.getByText("Project overview").waitFor();
  return page;
}

test("settings: rename, log export, enforcement review", async () => {
  const page = await openSettings();
  await page.getByText("Keep settings honest").waitFor();

  await page.getByRole("button", { name: "Edit project name" }).click();
  await page.getByRole("textbox", { name: "Project name" }).fill("  Settled Twice ");
  await page.getByRole("button", { name: "Save project name" }).click();
  await page.getByText("Project renamed").waitFor();
  assert.equal((await api("GET", `/project/${projectId}`)).name, "Settled Twice");
  assert.equal(await page.evaluate(() => localStorage.getItem("quorvane_project_name")), "Settled Twice");
  // The header's project picker follows the new name.
  await page.getByRole("button", { name: "Project picker" }).getByText("Settled Twice").waitFor();

  // The export says what the bundle holds, and the bundle is a real ZIP with the logs in it.
  await page.getByText(/Log lines include project ids, file paths and error messages/).waitFor();
  await page.getByRole("button", { name: "Export Logs" }).click();
  const toast = page.getByText(/^Logs exported to /);
  await toast.waitFor();
  const zipPath = (await toast.innerText()).slice("Logs exported to ".length).trim();
  const bytes = readFileSync(zipPath);
  assert.equal(bytes.subarray(0, 4).toString("binary"), "PK\x03\x04");
  assert.ok(bytes.includes(Buffer.from("system_info.json")));
  assert.ok(bytes.includes(Buffer.from("quorvane.log")));

  // Enforcement: derive through the stand-in gateway, then accept the constraint.
  await page.getByText("No pending proposals — run Derive Enforcement.").waitFor();
  await page.getByTestId("enforcement-coverage").getByText("Constraints 0/1").waitFor();
  await page.getByRole("button", { name: "Derive Enforcement" }).click();
  await page.getByText("Derived 2 proposals").waitFor();
  assert.equal(gatewayCalls.at(-1).url, "/v1/invoke");
  assert.equal(gatewayCalls.at(-1).body.feature, "pass2_enforcement_derivation");
  await page.getByText("not machine-enforceable").waitFor();
  assert.equal(await page.getByRole("button", { name: "Accept non_goals[0]" }).count(), 0);
  await page.getByRole("button", { name: "Accept constraints[0]" }).click();
  await page.getByText("Proposal applied").waitFor();
  await page.getByTestId("enforcement-coverage").getByText("Constraints 1/1").waitFor();
  await page.getByRole("button", { name: "Reject non_goals[0]" }).click();
  await page.getByText("No pending proposals — run Derive Enforcement.").waitFor();
  await screenshot(page, "operations-settings");
  await page.close();
});

test("settings: agent install, token rotation with reinstall, and deletion", async () => {
  const page = await openSettings();
  const cursor = page.getByTestId("agent-cursor");
  await cursor.getByText("Detected", { exact: true }).waitFor();
  await cursor.getByRole("button", { name: "Install" }).click();
  await page.getByRole("dialog").getByRole("button", { name: "Confirm" }).click();
  // The MCP entry, the rules file, the hook client's entries in .cursor/hooks.json and the
  // .gitignore line for the MCP file: every file the install wrote.
  await cursor.getByText("Last action: 4 file(s)").waitFor();
  await cursor.getByRole("button", { name: "Reinstall" }).waitFor();

  const mcpFile = join(projectDir, ".mcp.json");
  const [oldToken] = tokensIn(mcpFile);
  assert.equal(await agentStatus(oldToken), 200);

  await page.getByRole("button", { name: "Rotate token" }).click();
  const dialog = page.getByRole("dialog", { name: "Rotate project MCP token" });
  await dialog.getByText(/reinstall the following agents in one click: Claude Code, Cursor\./).waitFor();
  await dialog.getByRole("button", { name: "Rotate token" }).click();
  await dialog.getByText("Token rotated.").waitFor();
  await dialog.getByRole("button", { name: "Reinstall all" }).click();
  await dialog.waitFor({ state: "detached" });

  const [newToken] = tokensIn(mcpFile);
  assert.notEqual(newToken, oldToken);
  assert.equal(await agentStatus(newToken), 200);
  assert.equal(await agentStatus(oldToken), 401);
  assert.deepEqual(tokensIn(join(projectDir, ".cursor", "mcp.json")), [newToken]);

  // Uninstall asks first and names the agent.
  await cursor.getByRole("button", { name: "Uninstall" }).click();
  await page.getByRole("alertdialog").getByText("Uninstall Quorvane from Cursor?").waitFor();
  await page.getByRole("alertdialog").getByRole("button", { name: "Cancel" }).click();
  await screenshot(page, "operations-agents");

  // Deletion: confirmation first, then the projects panel without a selected project.
  await page.getByRole("button", { name: "Delete Project" }).click();
  const confirm = page.getByRole("alertdialog");
  await confirm.getByText("Delete Settled Twice?").waitFor();
  await confirm.getByRole("button", { name: "Delete Project" }).click();
  await page.getByText("Project deleted").waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem("quorvane_project_id")), null);
  await page.getByRole("button", { name: "Project picker" }).getByText("Select Project").waitFor();
  const missing = await fetch(`${started.origin}/api/v1/internal/project/${projectId}`, {
    headers: { "X-Quorvane-Local-Token": started.token },
  });
  assert.equal(missing.status, 404);
  await page.close();
});
