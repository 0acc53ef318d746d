// The panel shortcuts as a user presses them: a headed Chromium on a virtual X display (Xvfb),
// and key presses sent by xdotool through the X server's test extension, so they go through the
// browser's own keyboard handling (and its reserved keys) before the page sees them. Each panel
// shortcut opens its panel; none acts while a dialog is open. Without Xvfb or xdotool the test
// is skipped and says why.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { chromium } from "playwright-core";
import { binary, browserEnv, browserPath, distIndex, existsSync, startApp, stopApp, screenshot, waitFor } from "./support.mjs";

// Panel shortcut key (as xdotool names it) and the header title it shows.
const SHORTCUTS = [
  ["2", "Spec Editor"],
  ["3", "Phase Planner"],
  ["4", "Tickets"],
  ["5", "Decision Log"],
  ["6", "Hook Editor"],
  ["7", "Version History"],
  ["8", "Topology"],
  ["9", "Context Editor"],
  ["g", "Project Settings"],
  ["v", "Novi Coder"],
  ["p", "Projects"],
  ["0", "Account & Auth"],
  ["1", "Dashboard"],
  // Last: the search panel puts the focus in its field, where keys are the field's.
  ["slash", "Search"],
  ["k", "Search"],
];

const found = (tool) => spawnSync("sh", ["-c", `command -v ${tool}`]).status === 0;
const missing = ["Xvfb", "xdotool"].filter((tool) => !found(tool));
const skip = missing.length ? `${missing.join(" and ")} not installed (scripts/setup --test installs them): no virtual display for real key presses` : false;

let started;
let xvfb;
let display;
let browser;
let page;

const xdotool = (...args) => execFileSync("xdotool", args, { env: { ...process.env, DISPLAY: display }, timeout: 10000 }).toString();

before(async () => {
  if (skip) return;
  assert.ok(existsSync(binary), `application binary missing: ${binary}`);
  assert.ok(existsSync(distIndex), "ui/dist is not built");
  // Xvfb takes a free display number itself and names it once it accepts connections: two runs
  // at once (another checkout's tests) never share a display, which one of them would close.
  xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"], { stdio: ["ignore", "ignore", "ignore", "pipe"] });
  let announced = "";
  xvfb.stdio[3].on("data", (chunk) => (announced += chunk));
  await waitFor(() => /^\d+\n/.test(announced) || xvfb.exitCode !== null, "the virtual display");
  assert.equal(xvfb.exitCode, null, "Xvfb did not start");
  display = `:${announced.trim()}`;
  started = await startApp();
  browser = await chromium.launch({
    executablePath: browserPath,
    headless: false,
    args: ["--no-sandbox", "--disable-gpu", "--window-position=0,0", "--window-size=1280,800", "--no-first-run"],
    env: browserEnv(started.home, { DISPLAY: display }),
  });
  page = await browser.newPage({ viewport: null });
  await page.goto(`${started.origin}/#token=${started.token}`);
  await page.getByText("Welcome to Quorvane").waitFor();
  // The browser window takes the X keyboard focus (there is no window manager to give it).
  const windows = xdotool("search", "--sync", "--onlyvisible", "--class", "chromium").trim().split("\n");
  xdotool("windowfocus", "--sync", windows[windows.length - 1]);
  await page.locator("body").click({ position: { x: 600, y: 400 } });
});

after(async () => {
  await browser?.close();
  if (started) await stopApp(started);
  if (xvfb && xvfb.exitCode === null) {
    const exited = new Promise((r) => xvfb.once("exit", r));
    xvfb.kill("SIGTERM");
    await exited;
  }
});

async function title() {
  return (await page.locator("header h1").innerText()).trim();
}

test("each panel shortcut, pressed on a real keyboard, opens its panel; none acts with a dialog open", { skip }, async () => {
  for (const [key, shown] of SHORTCUTS) {
    xdotool("key", "--clearmodifiers", `alt+shift+${key}`);
    await page.getByRole("heading", { level: 1, name: shown, exact: true }).waitFor({ timeout: 5000 });
  }
  // Out of the search field, New project (Alt+Shift+N) opens its dialog; with it open no
  // shortcut acts: no panel switch, no second dialog.
  await page.locator("header h1").click();
  xdotool("key", "--clearmodifiers", "alt+shift+n");
  const dialog = page.getByRole("dialog");
  await dialog.getByRole("heading", { name: "New Project" }).waitFor();
  // The keys do reach the page while the dialog is open: the page just does nothing with them.
  await page.evaluate(() => {
    window.__pressed = [];
    window.addEventListener("keydown", (event) => window.__pressed.push(`${event.altKey ? "Alt+" : ""}${event.shiftKey ? "Shift+" : ""}${event.code}`), true);
  });
  for (const key of ["4", "n", "p", "question"]) xdotool("key", "--clearmodifiers", key === "question" ? "shift+slash" : `alt+shift+${key}`);
  await page.waitForTimeout(500);
  assert.equal(await title(), "Search");
  assert.equal(await page.getByRole("dialog").count(), 1);
  const pressed = await page.evaluate(() => window.__pressed);
  for (const code of ["Alt+Shift+Digit4", "Alt+Shift+KeyN", "Alt+Shift+KeyP", "Shift+Slash"]) assert.ok(pressed.includes(code), `${code} reached the page (${pressed})`);

  // Escape closes it, as it does every dialog.
  xdotool("key", "Escape");
  await dialog.waitFor({ state: "detached" });
  // Closed, the shortcuts act again.
  xdotool("key", "--clearmodifiers", "alt+shift+4");
  await page.getByRole("heading", { level: 1, name: "Tickets", exact: true }).waitFor({ timeout: 5000 });
  await screenshot(page, "keys-xvfb-after-shortcuts");
});

// In a text field Alt+Shift+P, typed on a real keyboard, neither switches the panel nor reaches
// the browser (which would open a tab on it); the field keeps its text.
test("Alt+Shift+P in a text field opens nothing", { skip }, async () => {
  xdotool("key", "--clearmodifiers", "alt+shift+slash");
  await page.getByRole("heading", { level: 1, name: "Search", exact: true }).waitFor({ timeout: 5000 });
  const field = page.getByRole("searchbox").or(page.getByRole("textbox")).first();
  await field.click();
  xdotool("type", "mail");
  await page.waitForFunction(() => document.activeElement && "value" in document.activeElement && document.activeElement.value.endsWith("mail"));
  await page.evaluate(() => {
    window.__fieldKeys = [];
    window.addEventListener("keydown", (event) => window.__fieldKeys.push(`${event.code}:${event.defaultPrevented}`));
  });
  const pages = browser.contexts().flatMap((context) => context.pages()).length;
  xdotool("key", "--clearmodifiers", "alt+shift+p");
  await page.waitForTimeout(800);
  assert.equal(await title(), "Search");
  assert.equal(browser.contexts().flatMap((context) => context.pages()).length, pages, "a tab was opened");
  assert.ok((await page.evaluate(() => window.__fieldKeys)).includes("KeyP:true"), "the page did not keep the key from the browser");
  assert.ok((await page.evaluate(() => document.activeElement.value)).endsWith("mail"));
  // Out of the field again for the tests after.
  await page.locator("header h1").click();
});

// Ctrl keys are the browser's: Ctrl+Plus zooms in and Ctrl+0 resets the zoom, Ctrl+1 selects the
// first tab; the page acts on none of them (no panel switch, no dialog) and leaves them unhandled.
test("Ctrl+0 and Ctrl+1 on a real keyboard are the browser's, not the page's", { skip }, async () => {
  xdotool("key", "--clearmodifiers", "alt+shift+4");
  await page.getByRole("heading", { level: 1, name: "Tickets", exact: true }).waitFor({ timeout: 5000 });
  await page.locator("header h1").click();
  await page.evaluate(() => {
    window.__ctrl = [];
    // Added last, so it runs after the page's own listener and sees whether that one took the key.
    window.addEventListener("keydown", (event) => {
      if (event.ctrlKey) window.__ctrl.push(`${event.key}:${event.defaultPrevented}`);
    });
  });
  const zoom = () => page.evaluate(() => window.devicePixelRatio);
  const before = await zoom();
  xdotool("key", "--clearmodifiers", "ctrl+plus");
  await page.waitForFunction((start) => window.devicePixelRatio > start, before, { timeout: 5000 });
  xdotool("key", "--clearmodifiers", "ctrl+0");
  await page.waitForFunction((start) => window.devicePixelRatio === start, before, { timeout: 5000 });
  xdotool("key", "--clearmodifiers", "ctrl+1");
  await page.waitForTimeout(500);
  assert.equal(await title(), "Tickets");
  assert.equal(await page.getByRole("dialog").count(), 0);
  const seen = await page.evaluate(() => window.__ctrl);
  for (const key of ["0", "1"]) assert.ok(seen.includes(`${key}:false`), `Ctrl+${key} reached the page unhandled (${seen})`);
  assert.ok(!seen.some((entry) => entry.endsWith(":true")), `the page took a Ctrl key (${seen})`);
});

// Every key the "?" list names does what it says, pressed on a real keyboard.
test("every listed shortcut works: the list, new project, the panels", { skip }, async () => {
  await page.locator("header h1").click();
  xdotool("key", "--clearmodifiers", "shift+slash");
  const help = page.getByRole("dialog", { name: "Keyboard shortcuts" });
  await help.waitFor({ timeout: 5000 });
  const listed = (await help.locator("kbd").allInnerTexts()).map((text) => text.trim());
  xdotool("key", "Escape");
  await help.waitFor({ state: "detached", timeout: 5000 });
  for (const keys of listed) {
    if (keys === "?" || keys === "Ctrl+S") continue; // "?" just opened the list; Ctrl+S is the Spec Editor's (its own test)
    const match = keys.match(/^Alt\+Shift\+(.)$/);
    assert.ok(match, `a listed key the page handles in a browser tab: ${keys}`);
    const key = match[1] === "/" ? "slash" : match[1].toLowerCase();
    await page.locator("header h1").click();
    xdotool("key", "--clearmodifiers", `alt+shift+${key}`);
    if (key === "n") {
      const dialog = page.getByRole("dialog");
      await dialog.getByRole("heading", { name: "New Project" }).waitFor({ timeout: 5000 });
      xdotool("key", "Escape");
      await dialog.waitFor({ state: "detached", timeout: 5000 });
      continue;
    }
    const shown = SHORTCUTS.find(([name]) => name === key)?.[1];
    assert.ok(shown, `a panel for ${keys}`);
    await page.getByRole("heading", { level: 1, name: shown, exact: true }).waitFor({ timeout: 5000 });
  }
});
