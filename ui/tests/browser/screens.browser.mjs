// The projects screen, the new-project dialog, the dashboard, the agent setup wizard and the
// account screen in a real browser against the running application, with a real temporary
// project folder that the Claude Code installer writes into.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { apiCall, binary, distIndex, existsSync, launchBrowser, screenshot, startApp, stopApp } from "./support.mjs";

let app;
let browser;
let context;
let page;
let folder;
const projectReads = [];

before(async () => {
  assert.ok(existsSync(binary), `application binary missing: ${binary}`);
  assert.ok(existsSync(distIndex), "ui/dist is not built");
  folder = mkdtempSync(join(tmpdir(), "quorvane-demo-project-"));
  app = await startApp();
  browser = await launchBrowser(app.home);
  context = await browser.newContext({ permissions: ["clipboard-read", "clipboard-write"] });
  page = await context.newPage();
  page.on("response", (response) => {
    if (/\/api\/v1\/internal\/(projects|project\/[0-9a-f]{32})(\?|$)/.test(response.url())) {
      projectReads.push(response.text().catch(() => ""));
    }
  });
  await page.goto(`${app.origin}/#token=${app.token}`);
  await page.getByText("Welcome to Quorvane").waitFor();
});

after(async () => {
  await browser?.close();
  if (app) await stopApp(app);
  if (folder) rmSync(folder, { recursive: true, force: true });
});

test("projects: empty, created through the dialog, a second of the same name refused", async () => {
  await page.keyboard.press("Alt+Shift+KeyP");
  await page.getByText("No projects yet").waitFor();
  await page.getByText("0 projects").waitFor();
  await screenshot(page, "screens-projects-empty");

  await page.keyboard.press("Alt+Shift+KeyN");
  const dialog = page.getByRole("dialog");
  await dialog.getByRole("heading", { name: "New Project" }).waitFor();
  await dialog.getByRole("button", { name: /Start New Project/ }).click();
  await dialog.getByRole("heading", { name: "Start New Project" }).waitFor();
  const sandbox = dialog.getByRole("button", { name: /Sandbox/ });
  assert.ok(await sandbox.isDisabled(), "no name, no sandbox");
  await dialog.getByPlaceholder("My New Project").fill("Demo");
  await dialog.getByPlaceholder("/path/to/your/project").fill(folder);
  await sandbox.click();
  await page.getByText('Project "Demo" created').waitFor();
  assert.equal(await page.getByRole("dialog", { name: "New Project" }).count(), 0);
  // A project created here arms the agent-setup reminder; the wizard opens by itself once.
  const wizard = page.getByRole("dialog", { name: "Agent Setup" });
  await wizard.waitFor();
  await wizard.getByRole("button", { name: "Close" }).click();
  await wizard.waitFor({ state: "detached" });
  await page.getByRole("button", { name: /project picker/ }).getByText("Demo").waitFor();

  // The same name again: the API's refusal as the toast, and the dialog stays with its fields.
  await page.keyboard.press("Alt+Shift+KeyN");
  await dialog.getByRole("button", { name: /Start New Project/ }).click();
  await dialog.getByPlaceholder("My New Project").fill("Demo");
  await dialog.getByRole("button", { name: /Sandbox/ }).click();
  await page.getByText("project name already in use: Demo", { exact: false }).first().waitFor();
  assert.equal(await dialog.getByPlaceholder("My New Project").inputValue(), "Demo");
  await screenshot(page, "screens-new-project-refused");
  await dialog.getByRole("button", { name: "Close" }).click();

  await page.keyboard.press("Alt+Shift+KeyP");
  await page.getByText("1 project", { exact: true }).waitFor();
  await page.getByRole("list", { name: "Project list" }).getByText("Active").waitFor();
  await screenshot(page, "screens-projects");
});

test("the dashboard of the new project asks for its agent; the wizard installs Claude Code", async () => {
  await page.keyboard.press("Alt+Shift+Digit1");
  await page.getByRole("heading", { name: "Demo", level: 2 }).waitFor();
  await page.getByText("Agent not connected").waitFor();
  await page.getByText("Default — not confirmed").waitFor();
  await screenshot(page, "screens-dashboard");

  // Closed once, the wizard does not open by itself again; "Connect Agent" opens it.
  await page.getByRole("button", { name: "Connect Agent" }).click();
  const wizard = page.getByRole("dialog", { name: "Agent Setup" });
  await wizard.getByText("Step 1 of 5: Select Agent").waitFor();
  const next = wizard.getByRole("button", { name: "Next" });
  assert.ok(await next.isDisabled());
  await wizard.getByRole("button", { name: /Claude Code/ }).click();
  await next.click();
  await wizard.getByText("Step 2 of 5: Connection Method").waitFor();
  assert.ok(await next.isDisabled());
  await wizard.getByRole("button", { name: /MCP over HTTP \(URL and token header\)/ }).click();
  await next.click();
  await wizard.getByText("Confirm Configuration").waitFor();
  await wizard.getByText("100K tokens").waitFor();
  await next.click();
  await wizard.getByRole("heading", { name: "Connect Claude Code" }).waitFor();
  await next.click();
  await wizard.getByText("Step 5 of 5: MCP").waitFor();

  // "Done" without "Install": Claude Code is chosen, nothing is written, and the page says so.
  await wizard.getByRole("button", { name: "Done" }).click();
  await wizard.waitFor({ state: "detached" });
  await page.getByText("Default — not confirmed").waitFor({ state: "detached" });
  const banner = page.getByTestId("agent-not-connected");
  await banner.getByText("Agent not connected").waitFor();
  await banner.getByText(/^Claude Code is chosen, but Quorvane is not installed for it in this project: \.mcp\.json, \.claude\/settings\.json are missing\./).waitFor();
  await page.getByText("Not installed in this project — the agent cannot reach Quorvane").waitFor();
  assert.equal(existsSync(join(folder, ".mcp.json")), false);
  assert.equal(existsSync(join(folder, ".claude")), false);
  // After a reload, too: the state comes from the project's folder, not from the page.
  await page.reload();
  await page.getByTestId("agent-not-connected").getByText(/^Claude Code is chosen/).waitFor();
  await screenshot(page, "screens-dashboard-chosen-not-installed");

  await page.getByRole("button", { name: "Connect Agent" }).click();
  await wizard.getByRole("button", { name: /Claude Code/ }).click();
  await next.click();
  await wizard.getByRole("button", { name: /MCP over HTTP \(URL and token header\)/ }).click();
  await next.click();
  await next.click();
  await next.click();
  await wizard.getByText("Step 5 of 5: MCP").waitFor();

  await wizard.getByRole("button", { name: "Install Claude Code" }).click();
  const confirm = page.getByRole("dialog", { name: "Install Quorvane for Claude Code" });
  const listed = await confirm.getByRole("list", { name: "Files to write" }).getByRole("listitem").allInnerTexts();
  assert.deepEqual(listed, [
    ".mcp.json",
    ".claude/settings.json",
    ".quorvane/hooks/claude-session-start.json",
    ".quorvane/hooks/claude-user-prompt-submit.json",
    ".gitignore",
  ]);
  await screenshot(page, "screens-agent-install-confirm");
  await confirm.getByRole("button", { name: "Confirm" }).click();
  const installed = wizard.getByRole("button", { name: /^Installed: \d+ file\(s\)$/ });
  await installed.waitFor();
  const count = Number((await installed.innerText()).match(/(\d+) file/)[1]);
  await installed.click();
  const written = await wizard.getByRole("list", { name: "Installed files" }).getByRole("listitem").allInnerTexts();
  const files = written.slice(0, count);
  assert.equal(files.length, count);
  // Every file the install wrote is counted, the .gitignore it added its lines to included.
  assert.equal(count, listed.length);
  assert.ok(files.some((file) => file.endsWith("/.gitignore")), "the .gitignore is counted");
  // Every written file was named in the confirmation.
  for (const file of files) {
    assert.ok(listed.some((name) => file.endsWith(`/${name}`)), `${file} was not listed before installing`);
  }
  const mcp = JSON.parse(readFileSync(join(folder, ".mcp.json"), "utf8"));
  assert.equal(typeof mcp.mcpServers, "object");
  assert.ok(Object.keys(mcp.mcpServers).length > 0);
  await wizard.getByRole("button", { name: "Reinstall Claude Code" }).waitFor();
  await screenshot(page, "screens-agent-installed");

  // The install itself records the agent: the reminder goes, even when the wizard is closed
  // without going through to Done.
  await page.keyboard.press("Escape");
  await wizard.waitFor({ state: "detached" });
  await page.getByText("Agent not connected").waitFor({ state: "detached" });
  await page.getByText("Installed for Claude Code").waitFor();

  // The install's own files are not drift: once the watcher has seen them (its events land
  // within a second or two), nothing is pending and the Drift Log is empty.
  const projectId = await page.evaluate(() => localStorage.getItem("quorvane_project_id"));
  await new Promise((r) => setTimeout(r, 2500));
  const changes = await apiCall(app.origin, app.token, "GET", `/changes?project_id=${projectId}`);
  const rows = Array.isArray(changes) ? changes : (changes?.data ?? []);
  assert.deepEqual(rows.map((row) => `${row.file_path} ${row.classification}`), []);
  const summary = await apiCall(app.origin, app.token, "GET", `/changes/summary?project_id=${projectId}`);
  assert.equal(summary.pending_attention, 0);
  await page.getByRole("navigation", { name: "Main" }).getByRole("button", { name: "Version History", exact: true }).click();
  await page.getByRole("tab", { name: "Drift Log" }).click();
  await page.getByText("Nothing waits for review.").waitFor();
  assert.equal(await page.getByRole("button", { name: /pending drift events/ }).count(), 0);

  // The project's MCP token never reached the page through its project reads.
  const bodies = await Promise.all(projectReads);
  assert.ok(bodies.some((body) => body.includes('"name":"Demo"')), "the page read the project");
  assert.ok(bodies.every((body) => !body.includes("mcp_token")), "a project read carried the MCP token");
});

test("account: version, commit copy and the update check without an update address", async () => {
  await page.keyboard.press("Alt+Shift+Digit0");
  await page.getByRole("heading", { name: "Account", level: 2 }).waitFor();
  await page.getByText("Quorvane v0.1.43").first().waitFor();
  await page.getByText(/^Build [0-9a-z]+$/).waitFor();
  await page.getByRole("button", { name: "Copy version + commit to clipboard" }).click();
  await page.getByText("Copied build info to clipboard").waitFor();
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  assert.match(copied, /^Quorvane v0\.1\.43 \(commit [0-9a-z]+\)$/);

  await page.getByRole("button", { name: "Check for updates" }).click();
  // The application under test has no update address: nothing is checked, and the card says so
  // rather than "You're up to date."
  await page.getByText("Update checks are not configured for this build, so no check was made.").waitFor();
  assert.equal(await page.getByText("You're up to date.").count(), 0);
  await page.getByRole("button", { name: "Check for updates" }).waitFor();
  await screenshot(page, "screens-account");
});
