// The shell in a real browser against the running application: the sidebar and its shortcuts,
// the panel error boundary, and the notices the backend's events raise (a damaged database
// found at start-up among them).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { binary, distIndex, existsSync, launchBrowser, logLines, openPage, screenshot, startApp, stopApp, waitFor } from "./support.mjs";

const SIDEBAR = [
  "Dashboard", "Spec Editor", "Phase Planner", "Tickets", "Decision Log", "Hook Editor", "Version History",
  "Topology", "Context Editor", "Project Settings", "Novi Coder", "Projects", "Account", "Search",
];

let local;
let damaged; // a registry that is no database
let browser;

before(async () => {
  assert.ok(existsSync(binary), `application binary missing: ${binary}`);
  assert.ok(existsSync(distIndex), "ui/dist is not built");
  [local, damaged] = await Promise.all([
    startApp(),
    startApp({
      prepare: (home) => {
        mkdirSync(join(home, ".quorvane"), { recursive: true });
        writeFileSync(join(home, ".quorvane", "registry.db"), "x".repeat(8192));
      },
    }),
  ]);
  browser = await launchBrowser(local.home);
});

after(async () => {
  await browser?.close();
  for (const app of [local, damaged]) if (app) await stopApp(app);
});

test("the sidebar lists the fourteen panels, shortcuts switch panels but not inside a field", async () => {
  const page = await openPage(browser, local);
  await page.getByText("Welcome to Quorvane").waitFor();
  const labels = await page.getByRole("navigation", { name: "Main" }).getByRole("listitem").allInnerTexts();
  assert.deepEqual(labels.map((label) => label.trim()), SIDEBAR);

  await page.keyboard.press("Alt+Shift+Digit3");
  await page.getByRole("heading", { level: 1, name: "Phase Planner" }).waitFor();

  // Inside a text field the keys are the field's: it types and the panel stays.
  await page.keyboard.press("Alt+Shift+KeyP");
  await page.getByRole("heading", { level: 1, name: "Projects" }).waitFor();
  await page.keyboard.press("Alt+Shift+KeyN");
  const name = page.getByRole("dialog");
  await name.getByRole("button", { name: "Start New Project" }).click();
  const field = page.getByPlaceholder("My New Project");
  await field.waitFor();
  await field.press("1");
  await field.press("Alt+Shift+Digit1");
  assert.equal(await page.locator("header h1").innerText(), "Projects");
  assert.match(await field.inputValue(), /^1/);
  await page.getByRole("button", { name: "Close" }).click();
  await page.close();
});

// Key presses go in as the browser's own input events (CDP Input.dispatchKeyEvent, in headless
// Chromium), the way a keyboard's reach the page: Alt+Shift shortcuts, which a browser leaves to
// pages, switch panels; none acts while a dialog is open; "?" lists them.
test("Alt+Shift shortcuts reach the page, are listed, and do nothing while a dialog is open", async () => {
  const page = await openPage(browser, local);
  await page.getByText("Welcome to Quorvane").waitFor();
  for (const [keys, title] of [
    ["Alt+Shift+Digit4", "Tickets"],
    ["Alt+Shift+Digit0", "Account & Auth"],
    ["Alt+Shift+KeyP", "Projects"],
    ["Alt+Shift+Digit1", "Dashboard"],
  ]) {
    await page.keyboard.press(keys);
    await page.getByRole("heading", { level: 1, name: title }).waitFor();
  }
  // The sidebar names each shortcut.
  assert.equal(await page.getByRole("button", { name: "Spec Editor" }).getAttribute("title"), "Spec Editor (Alt+Shift+2)");

  await page.keyboard.press("Shift+Slash");
  const help = page.getByRole("dialog", { name: "Keyboard shortcuts" });
  await help.waitFor();
  await help.getByText("Open Context Editor").waitFor();
  await page.keyboard.press("Escape");
  await help.waitFor({ state: "detached" });

  // A dialog open: neither a panel shortcut nor a second dialog.
  await page.keyboard.press("Alt+Shift+KeyN");
  await page.getByRole("dialog").waitFor();
  for (const keys of ["Alt+Shift+Digit3", "Alt+Shift+KeyN", "Control+n", "Control+3", "Shift+Slash"]) await page.keyboard.press(keys);
  await page.waitForTimeout(300);
  assert.equal(await page.getByRole("dialog").count(), 1);
  assert.equal(await page.locator("header h1").innerText(), "Dashboard");
  await page.getByRole("dialog").getByRole("button", { name: "Close" }).click();
  await page.getByRole("dialog").waitFor({ state: "detached" });
  // Search, last: its field takes the focus, and keys typed there are the field's.
  await page.keyboard.press("Alt+Shift+Slash");
  await page.getByRole("heading", { level: 1, name: "Search" }).waitFor();
  await page.close();
});

test("a panel that fails to render shows the error view in the panel region only", async () => {
  const page = await openPage(browser, local);
  await page.getByText("Welcome to Quorvane").waitFor();
  // The spec editor's code is fetched on first use; a failed fetch is that panel's render error.
  await page.route(/\/assets\/SpecPanel-[^/]+\.js$/, (route) => route.abort());
  await page.getByRole("button", { name: "Spec Editor" }).click();
  const region = page.getByTestId("panel-host");
  await region.getByText("Something went wrong").waitFor();
  await region.getByRole("button", { name: "Try Again" }).waitFor();
  // Sidebar and header stay usable.
  await page.getByRole("heading", { level: 1, name: "Spec Editor" }).waitFor();
  await screenshot(page, "shell-panel-error");
  await page.getByRole("button", { name: "Dashboard" }).click();
  await page.getByText("Welcome to Quorvane").waitFor();
  assert.equal(await page.getByText("Something went wrong").count(), 0);
  await page.close();
});

// Serves the page's first event-stream connection from `frames`, later ones from the application.
async function withEvents(page, events) {
  let served = false;
  await page.route("**/__shell/events", async (route) => {
    if (served) return route.continue();
    served = true;
    const body = events.map((event) => `data: ${JSON.stringify(event)}\n\n`).join("");
    await route.fulfill({ status: 200, headers: { "Content-Type": "text/event-stream" }, body });
  });
}

test("backend events raise their notices", async () => {
  let page = await browser.newPage();
  await withEvents(page, [
    { event: "changes-reconciled", payload: { counts: { total: 1 } } },
    {
      event: "hook-stale-paths",
      payload: [
        { agent_id: "claude-code", config_file: "/p/.claude/settings.json", stale_command: "/old/quorvane-hook" },
        { agent_id: "claude-code", config_file: "/p/.claude/settings.local.json", stale_command: "/old/quorvane-hook" },
        { agent_id: "codex", config_file: "/p/.codex/hooks.json", stale_command: "/old/quorvane-hook" },
      ],
    },
  ]);
  await page.goto(`${local.origin}/#token=${local.token}`);
  await page.getByText("1 change reconciled since last open.").waitFor();
  const banner = page.getByRole("alert").filter({ hasText: "Quorvane binary path is stale for 2 agents" });
  await banner.waitFor();
  await banner.getByText("Re-install your hooks to update the path.").waitFor();
  await screenshot(page, "shell-notices");
  await banner.getByRole("button", { name: "Dismiss" }).click();
  await banner.waitFor({ state: "detached" });
  await page.close();

  // With a project selected, the notice leads to the hook editor's install dialog.
  const created = await fetch(`${local.origin}/api/v1/internal/project`, {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Quorvane-Local-Token": local.token },
    body: JSON.stringify({ name: "Stale hooks", goal_statement: "Keep hooks current" }),
  });
  assert.equal(created.status, 201);
  const project = await created.json();
  page = await browser.newPage();
  await page.addInitScript(([id, name]) => {
    localStorage.setItem("quorvane_project_id", id);
    localStorage.setItem("quorvane_project_name", name);
  }, [project.id, project.name]);
  await withEvents(page, [
    {
      event: "hook-stale-paths",
      payload: [{ agent_id: "claude-code", config_file: "/p/.claude/settings.json", stale_command: "/old/quorvane-hook" }],
    },
  ]);
  await page.goto(`${local.origin}/#token=${local.token}`);
  await page.getByRole("alert").getByRole("button", { name: "Open Install Dialog" }).click();
  // The dialog is modal: the page behind it leaves the accessibility tree while it is open.
  await page.getByRole("dialog", { name: "Install Quorvane hooks" }).waitFor();
  await page.keyboard.press("Escape");
  await page.getByRole("heading", { level: 1, name: "Hook Editor" }).waitFor();
  await page.close();

  page = await browser.newPage();
  await withEvents(page, [
    {
      event: "drift-detected",
      payload: [{ id: "d1" }, { id: "d2", summary: "second" }, { id: "d3", summary: "third" }],
    },
  ]);
  await page.goto(`${local.origin}/#token=${local.token}`);
  await page.getByText("3 drift issues detected").waitFor();
  await page.getByText("Spec drift detected. (+2 more)").waitFor();
  await page.close();
});

test("a damaged database found at start-up reaches the page as a lasting alert", async () => {
  // The page's timers run on a clock the test moves on, so the alert's lifetime is checked
  // without waiting it out.
  const page = await browser.newPage();
  await page.clock.install();
  await page.goto(`${damaged.origin}/#token=${damaged.token}`);
  await page.getByText("Database corruption detected (registry.db)").waitFor();
  await page.getByText("Contact support@quorvane.dev for recovery help.", { exact: false }).waitFor();
  await screenshot(page, "shell-db-corruption");
  // It stays beyond the usual four seconds, and beyond the moment a closed notice leaves the page.
  await page.clock.fastForward(4500);
  await page.clock.fastForward(1000);
  assert.equal(await page.getByText("Database corruption detected (registry.db)").count(), 1);
  const line = await waitFor(
    () => logLines(damaged.home).find((l) => l.fields?.js_target === "ui::db" && l.fields?.message === "database corruption detected"),
    "the page's corruption log line",
  );
  assert.match(line.fields.fields, /"database":"registry.db"/);
  await page.close();
});

// On a machine without a dialog program and with no update address, Browse opens the page's own
// chooser and "Check for updates" says no check was made; neither is a failed request, so the
// console stays free of errors.
test("what this machine lacks is said on the page, with no failed request in the console", async () => {
  const page = await browser.newPage();
  const errors = [];
  page.on("console", (message) => {
    if (message.type() === "error") errors.push(message.text());
  });
  const bridge = [];
  page.on("response", (response) => {
    if (response.url().includes("/__shell/invoke/")) bridge.push([new URL(response.url()).pathname, response.status()]);
  });
  await page.goto(`${local.origin}/#token=${local.token}`);
  await page.getByText("Welcome to Quorvane").waitFor();

  await page.keyboard.press("Alt+Shift+KeyN");
  await page.getByRole("dialog").getByText("Import Existing Project").click();
  await page.getByRole("dialog").getByRole("button", { name: "Browse" }).click();
  await page.getByRole("dialog", { name: "Choose a folder" }).waitFor();
  // One dialog closes at a time: each is gone before the next key (a busy machine is slow to close).
  await page.keyboard.press("Escape");
  await page.getByRole("dialog", { name: "Choose a folder" }).waitFor({ state: "hidden" });
  await page.keyboard.press("Escape");
  await page.getByRole("dialog").waitFor({ state: "hidden" });

  await page.getByRole("navigation", { name: "Main" }).getByText("Account", { exact: true }).click();
  await page.getByRole("button", { name: "Check for updates" }).click();
  await page.getByText("Update checks are not configured for this build, so no check was made.").waitFor();

  const asked = bridge.filter(([path]) => path.endsWith("/select_project_directory") || path.endsWith("/check_for_update"));
  assert.deepEqual(asked.map(([path, status]) => [path.split("/").pop(), status]), [
    ["select_project_directory", 200],
    ["check_for_update", 200],
  ]);
  assert.deepEqual(errors, []);
  await page.close();
});
