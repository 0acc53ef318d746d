// The first hour of a new user, in a real browser against the running application, with a
// screenshot of each step in test-results/screenshots/first-hour-*.png: a new project imported
// from a copy of a small real Python package, the import reviewed and applied, its topology, a
// rule, the agent installed, the hooks that install put in place, and the dashboard. Each step
// checks what the page says (texts, not pixels), so a screen that says something untrue fails.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { cpSync, existsSync as fileExists, mkdirSync, readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { apiCall, binary, distIndex, existsSync, launchBrowser, screenshot, startApp, stopApp, waitForFocus } from "./support.mjs";

// A small package of Python's own library: real imports between real modules. Whichever Python 3
// the release has (3.11 on Debian 12, 3.13 on Debian 13); what the test checks holds for each.
const PACKAGE = readdirSync("/usr/lib")
  .filter((name) => /^python3\.\d+$/.test(name))
  .map((name) => join("/usr/lib", name, "email"))
  .find((folder) => fileExists(join(folder, "__init__.py")));
const skip = PACKAGE ? false : "no /usr/lib/python3.*/email found (Python's own library)";

let started;
let browser;
let page;
const pageErrors = [];
// Every answer of the application the page got with an error status (a missing favicon included).
const failedAnswers = [];

const api = (method, path, body) => apiCall(started.origin, started.token, method, path, body);

before(async () => {
  if (skip) return;
  assert.ok(existsSync(binary), `application binary missing: ${binary}`);
  assert.ok(existsSync(distIndex), "ui/dist is not built");
  started = await startApp();
  // The package as a project keeps it: its folder, under the project's folder.
  const project = join(started.home, "mailer");
  mkdirSync(project, { recursive: true });
  cpSync(PACKAGE, join(project, "email"), { recursive: true, filter: (source) => !source.includes("__pycache__") });
  browser = await launchBrowser(started.home);
  page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.on("pageerror", (error) => pageErrors.push(String(error)));
  page.on("response", (response) => {
    if (response.status() >= 400) failedAnswers.push(`${response.status()} ${response.url()}`);
  });
  await page.goto(`${started.origin}/#token=${started.token}`);
  await page.getByText("Welcome to Quorvane").waitFor();
});

after(async () => {
  await browser?.close();
  if (started) await stopApp(started);
});

const heading = (name) => page.getByRole("heading", { level: 1, name, exact: true }).waitFor();
const openPanel = async (name, title = name) => {
  await page.getByRole("navigation", { name: "Main" }).getByRole("button", { name, exact: true }).click();
  await heading(title);
};

test("the first hour: new project, import, topology, rule, agent install, dashboard", { skip, timeout: 240_000 }, async () => {
  // New project: import an existing folder. Escape closes the dialog; it opens again.
  await page.keyboard.press("Alt+Shift+KeyN");
  const dialog = page.getByRole("dialog");
  await dialog.getByRole("heading", { name: "New Project" }).waitFor();
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  await page.keyboard.press("Alt+Shift+KeyN");
  await dialog.getByRole("button", { name: /Import Existing Project/ }).click();
  const importButton = dialog.getByRole("button", { name: "Import & Scan" });
  assert.equal(await importButton.isDisabled(), true);
  assert.ok(await importButton.getAttribute("title"), "the disabled import button says why");
  await dialog.getByLabel("Repository Path").fill(join(started.home, "mailer"));
  await dialog.getByLabel(/Project Name/).fill("mailer");
  await screenshot(page, "first-hour-1-new-project");
  await importButton.click();

  // The import: scanned, reviewed, applied. The wizard's first step takes the focus the dialog had.
  await page.getByRole("button", { name: /^(Continue to Review|Skip Deep Analysis)$/ }).waitFor({ timeout: 30_000 });
  await waitForFocus(page, (await page.getByText("Deep Analysis Gaps").count()) > 0 ? "Deep Analysis Gaps" : "Continue to Review", "after Import & Scan");
  await page.getByRole("button", { name: /^(Continue to Review|Skip Deep Analysis)$/ }).click();
  await page.getByText("Developer Review").click();
  await page.getByRole("button", { name: "Accept All Remaining" }).click();
  await page.getByText("All items reviewed. Click Apply to continue.").waitFor();
  await screenshot(page, "first-hour-2-import-review");
  await page.getByRole("button", { name: "Apply to Knowledge Graph" }).click();
  await page.getByText("Import Complete").waitFor();
  await page.getByText(/^Applied \d+ accepted items?: /).first().waitFor();
  const projects = await api("GET", "/projects");
  const project = (projects.data ?? projects).find((entry) => entry.name === "mailer");
  assert.ok(project, "the project was created");

  // Its topology: the package's modules and their imports, drawn; the header says what the
  // run kept.
  await openPanel("Topology");
  const canvas = page.getByTestId("topology-canvas");
  await canvas.waitFor({ timeout: 30_000 });
  await canvas.getByText("email/message.py", { exact: true }).first().waitFor();
  await page.getByTestId("topology-run-counts").getByText(/^\d+ files read, [1-9]\d* nodes and [1-9]\d* links kept$/).waitFor();
  assert.equal(await page.getByText(/No topology yet/).count(), 0);
  await screenshot(page, "first-hour-3-topology");

  // A rule, written in the context editor.
  await openPanel("Context Editor");
  await page.getByRole("button", { name: "Add Node" }).click();
  await page.getByLabel("Name", { exact: true }).fill("header-parsing");
  await page.getByLabel("Content", { exact: true }).fill("Parse headers with the policy of the message, never by hand.");
  await page.getByRole("button", { name: "Create Node" }).click();
  await page.getByTestId("panel-host").getByText("header-parsing", { exact: true }).first().waitFor();
  await screenshot(page, "first-hour-4-rule");

  // The agent installed (as the setup wizard's install does), and the Hook Editor says what that
  // install put in place, and why its own install button is off.
  await api("POST", "/agents/claude-code/install", { project_id: project.id });
  const settings = JSON.parse(readFileSync(join(started.home, "mailer", ".claude", "settings.json"), "utf8"));
  assert.ok(settings.hooks.SessionStart, "the install wrote Claude Code's hooks");
  await openPanel("Hook Editor");
  const installed = page.getByLabel("Installed by agent setup");
  await installed.getByText(/Claude Code: Quorvane's hooks in/).waitFor();
  await installed.getByText(".claude/settings.json", { exact: true }).waitFor();
  assert.equal(await page.getByText("No hooks configured yet.").count(), 0);
  await page.getByText("No hook records of your own yet. Add Hook creates one.").waitFor();
  const hookInstall = page.getByRole("button", { name: "Install hooks into agent configuration" });
  assert.equal(await hookInstall.isDisabled(), true);
  assert.match(await hookInstall.getAttribute("title"), /^Add a hook first/);
  await page.getByText(/^Add a hook first/).waitFor();
  await screenshot(page, "first-hour-5-hooks");

  // The dashboard's activity lists the rule added since the project's creation, and so does the
  // spec history.
  await openPanel("Dashboard");
  const activity = page.getByText("Recent Activity").locator("xpath=ancestor::*[contains(@class, 'rounded')][1]");
  // Told as a sentence naming the rule.
  await activity.getByText("Created context node “header-parsing”").first().waitFor();
  // The stack a Python package without a manifest has, from its code; the header names the
  // project once (its lone workspace of the same name adds nothing), and a local setup is no
  // "Offline mode".
  await page.getByText("From the code; no manifest named the stack.").waitFor();
  await page.getByText("Python", { exact: true }).first().waitFor();
  assert.equal(await page.locator("header").getByText("mailer", { exact: true }).count(), 1);
  assert.equal(await page.getByText("Offline mode").count(), 0);
  await page.getByTestId("sidecar-status").getByText("MCP server running").waitFor();
  await screenshot(page, "first-hour-6-dashboard");
  await openPanel("Version History");
  // Each row names what changed, as the dashboard does.
  await page.getByTestId("version-event").filter({ hasText: "Created context node “header-parsing”" }).first().waitFor();
  await page.getByTestId("version-event").filter({ hasText: "project “mailer”" }).first().waitFor();
  await page.getByTestId("version-event").filter({ hasText: "Installed Claude Code" }).first().waitFor();
  await screenshot(page, "first-hour-7-history");
  assert.deepEqual(pageErrors, []);
  assert.deepEqual(failedAnswers, []);
});
