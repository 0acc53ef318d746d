// The hook editor in a real browser against the running application: a guided "Session start"
// hook whose action the hook client really runs, a two-line action refused by the API, hooks
// written into a temporary project's .claude/settings.json, the Antigravity tab's best-effort
// note, a legacy trigger that blocks "Save Changes", and a delete that asks first.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { binary, distIndex, existsSync, launchBrowser, openPage, screenshot, startApp, stopApp, waitFor, apiCall } from "./support.mjs";

let started;
let browser;
let projectId;
let projectDir;

const api = (method, path, body) => apiCall(started.origin, started.token, method, path, body);

before(async () => {
  assert.ok(existsSync(binary), `application binary missing: ${binary}`);
  assert.ok(existsSync(distIndex), "ui/dist is not built");
  started = await startApp();
  projectDir = join(started.home, "hooked-project");
  mkdirSync(projectDir, { recursive: true });
  const project = await api("POST", "/project", { name: "Hooked", goal_statement: "Guard the agents" });
  projectId = project.id;
  await api("POST", "/import/connect", { project_id: projectId, path: projectDir });
  browser = await launchBrowser(started.home);
});

after(async () => {
  await browser?.close();
  if (started) await stopApp(started);
});

async function openHookEditor() {
  const page = await browser.newPage();
  await page.addInitScript(
    ([id, name]) => {
      localStorage.setItem("quorvane_project_id", id);
      localStorage.setItem("quorvane_project_name", name);
    },
    [projectId, "Hooked"],
  );
  await page.goto(`${started.origin}/#token=${started.token}`);
  await page.getByRole("button", { name: "Hook Editor" }).click();
  await page.getByTestId("panel-host").getByRole("heading", { name: "Hook Editor" }).waitFor();
  return page;
}

test("hooks: guided create, refused action, install into .claude, best-effort note, delete", async () => {
  const page = await openHookEditor();
  await page.getByText("No hooks configured yet.").waitFor();
  assert.equal(await page.getByRole("button", { name: "Install hooks into agent configuration" }).isDisabled(), true);

  // Guided: "Session start" preselects the context injection and goes straight to step 2.
  await page.getByRole("button", { name: "Add Hook" }).click();
  await page.getByRole("button", { name: /Session start/ }).click();
  await page.getByText("Step 2 of 3").waitFor();
  const expected = `\${QUORVANE_HOOK_BIN} claude-code session-start ${projectId}`;
  await page.getByText(expected).waitFor();
  await page.getByRole("button", { name: "Next" }).click();
  await page.getByText("How strict?").waitFor();
  await page.getByRole("button", { name: "Create Hook" }).click();
  await page.getByText("Hook created").waitFor();
  await page.getByText("Session-start context").waitFor();
  const hooks = (await api("GET", `/project/${projectId}/hooks`)).data;
  assert.equal(hooks.length, 1);
  assert.equal(hooks[0].trigger_event, "session_start");
  assert.equal(hooks[0].action, expected);
  await screenshot(page, "operations-hooks");

  // Free-form with an action of two lines: the API's refusal, the sheet keeps the text.
  await page.getByRole("button", { name: "Add Hook" }).click();
  await page.getByRole("tab", { name: "Free-form" }).click();
  await page.getByLabel("Name", { exact: true }).fill("Two lines");
  await page.getByLabel("Action").fill("echo one\necho two");
  await page.getByRole("button", { name: "Create Hook" }).click();
  await page.getByText(/Action contains control character \(U\+000A\)/i).first().waitFor();
  assert.equal(await page.getByText("/api/v1/", { exact: false }).count(), 0, "no route in the page");
  assert.equal(await page.getByLabel("Action").inputValue(), "echo one\necho two");
  await page.getByRole("button", { name: "Close", exact: true }).click();

  // Install: the user hook switched on for Claude Code writes the project's settings file.
  await page.getByRole("button", { name: "Install hooks into agent configuration" }).click();
  await page.getByRole("dialog", { name: "Install Quorvane hooks" }).waitFor();
  await page.getByText("Will write to").waitFor();
  await page.getByRole("switch", { name: "Install Session-start context for claude-code" }).click();
  await page.getByText('Installed "Session-start context" for claude-code').waitFor();
  const settingsPath = join(projectDir, ".claude", "settings.json");
  await waitFor(() => existsSync(settingsPath), "the Claude Code settings file");
  const settings = JSON.parse(readFileSync(settingsPath, "utf8"));
  const commands = (settings.hooks?.SessionStart ?? []).flatMap((group) => group.hooks ?? []).map((entry) => entry.command);
  assert.equal(commands.length, 1, JSON.stringify(settings));
  // The variable becomes the per-user client through $HOME, so the committed file names no path
  // of this machine.
  assert.match(commands[0], new RegExp(`^"\\$HOME/\\.quorvane/bin/quorvane-hook" claude-code session-start ${projectId}$`));
  assert.ok(!commands[0].includes("${QUORVANE_HOOK_BIN}"), "the client's path replaces the variable");

  // The written command is one the hook client takes: run as the agent would, it answers with
  // the project's context in Claude Code's own format.
  // The client prints nothing when its short time budget runs out (a loaded machine), so a
  // few runs are allowed; every one must exit 0. A run that spent the whole budget leaves the
  // client's skip stamp, which would make the next runs skip the application: it goes first.
  let output = "";
  for (let run = 0; run < 5 && output === ""; run++) {
    rmSync(join(started.home, ".quorvane", "hook-skip"), { force: true });
    output = execFileSync("sh", ["-c", commands[0]], {
      cwd: projectDir,
      env: { PATH: process.env.PATH, HOME: started.home },
      input: JSON.stringify({ session_id: `s-${run}`, cwd: projectDir, hook_event_name: "SessionStart", source: "startup" }),
    }).toString();
  }
  const answer = JSON.parse(output);
  assert.equal(answer.hookSpecificOutput.hookEventName, "SessionStart");
  assert.match(answer.hookSpecificOutput.additionalContext, /Guard the agents/);

  // Antigravity has no native hooks: its tab says so.
  await page.getByRole("tab", { name: "Antigravity" }).click();
  await page.getByText("Best-effort — Antigravity does not support hooks; agent compliance only").waitFor();
  await screenshot(page, "operations-hook-install");
  await page.getByRole("dialog").getByRole("button", { name: "Close", exact: true }).first().click();

  // Delete asks first and names the hook.
  await page.getByRole("button", { name: "Delete hook" }).click();
  await page.getByRole("alertdialog").getByText('Delete hook "Session-start context"?').waitFor();
  await page.getByRole("button", { name: "Cancel" }).click();
  assert.equal((await api("GET", `/project/${projectId}/hooks`)).data.length, 1);
  await page.getByRole("button", { name: "Delete hook" }).click();
  await page.getByRole("alertdialog").getByRole("button", { name: "Delete hook" }).click();
  await page.getByText("Hook deleted").waitFor();
  await page.getByText("No hooks configured yet.").waitFor();
  await page.close();
});

test("hooks: a stored legacy trigger disables Save Changes until a canonical event is chosen", async () => {
  await api("POST", "/hook", { project_id: projectId, name: "Old style", trigger_event: "stop", action: "echo done" });
  const page = await browser.newPage();
  // An older store's trigger name, as the list would bring it.
  await page.route(`**/api/v1/internal/project/${projectId}/hooks**`, async (route) => {
    const response = await route.fetch();
    const body = await response.json();
    for (const hook of body.data) if (hook.name === "Old style") hook.trigger_event = "PostToolUse";
    await route.fulfill({ response, json: body });
  });
  await page.addInitScript((id) => localStorage.setItem("quorvane_project_id", id), projectId);
  await page.goto(`${started.origin}/#token=${started.token}`);
  await page.getByRole("button", { name: "Hook Editor" }).click();
  await page.locator("section").filter({ hasText: "Old style" }).getByRole("button", { name: "Edit hook" }).click();
  await page.getByText("Edit Hook").waitFor();
  await page.getByText(/This hook uses a legacy trigger event \(PostToolUse\) that is no longer supported/).waitFor();
  const save = page.getByRole("button", { name: "Save Changes" });
  assert.equal(await save.isDisabled(), true);
  await page.getByRole("combobox", { name: "Trigger Event" }).click();
  await page.getByRole("option", { name: "post_tool_use" }).click();
  assert.equal(await save.isDisabled(), false);
  await save.click();
  await page.getByText("Hook updated").waitFor();
  const stored = (await api("GET", `/project/${projectId}/hooks`)).data.find((hook) => hook.name === "Old style");
  assert.equal(stored.trigger_event, "post_tool_use");
  await page.close();
});
