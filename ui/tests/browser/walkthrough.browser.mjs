// Every screen in a real browser against the running application, with a project whose folder
// holds a few files and whose agent is installed: axe-core finds no serious or critical
// accessibility violation on any of them, and each is readable at the window's minimum size and
// at 1920 px wide (a screenshot of each at both, no content spilling out of its region).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { apiCall, binary, distIndex, existsSync, launchBrowser, screenshot, startApp, stopApp, waitFor } from "./support.mjs";

const require = createRequire(import.meta.url);
const axeSource = readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

// The desktop window's minimum size, and a wide screen.
// and the window's first size.
const SIZES = [
  { name: "min", width: 960, height: 640 },
  { name: "first", width: 1280, height: 800 },
  { name: "wide", width: 1920, height: 1080 },
];

// Panel id, its sidebar entry (null: reached otherwise), the header title once shown.
const SCREENS = [
  ["dashboard", "Dashboard", "Dashboard"],
  ["spec-editor", "Spec Editor", "Spec Editor"],
  ["phase-planner", "Phase Planner", "Phase Planner"],
  ["task-manager", "Tickets", "Tickets"],
  ["decision-log", "Decision Log", "Decision Log"],
  ["hook-editor", "Hook Editor", "Hook Editor"],
  ["version-history", "Version History", "Version History"],
  ["topology", "Topology", "Topology"],
  ["context-editor", "Context Editor", "Context Editor"],
  ["project-settings", "Project Settings", "Project Settings"],
  ["novicoder", "Novi Coder", "Novi Coder"],
  ["projects", "Projects", "Projects"],
  ["account-auth", "Account", "Account & Auth"],
  ["search", "Search", "Search"],
  ["project-import", null, "Import Project"],
];

let started;
let browser;
let page;
let projectId;
const pageErrors = [];

const api = (method, path, body) => apiCall(started.origin, started.token, method, path, body);

before(async () => {
  assert.ok(existsSync(binary), `application binary missing: ${binary}`);
  assert.ok(existsSync(distIndex), "ui/dist is not built");
  started = await startApp();
  const folder = join(started.home, "walked-project");
  mkdirSync(join(folder, "src"), { recursive: true });
  writeFileSync(join(folder, "README.md"), "# Walked\n\nA project every screen is shown for.\n");
  writeFileSync(join(folder, "src", "main.ts"), "export const answer = 42;\n");
  const project = await api("POST", "/project", { name: "Walked Project", goal_statement: "Show every screen" });
  projectId = project.id;
  await api("POST", "/import/connect", { project_id: projectId, path: folder });
  await api("POST", `/agents/claude-code/install`, { project_id: projectId });
  const workspace = await api("POST", "/workspaces", { name: "Walked Workspace" });
  await api("POST", `/workspaces/${workspace.id}/projects`, { project_id: projectId });
  await api("POST", "/context-nodes", { project_id: projectId, name: "Walked overview with a long name that wraps", type: "spec", scope_level: "project", content: "Overview." });
  // A history longer than its list shows, of rows without a control of their own (creations):
  // the list itself must take the keyboard's focus to be scrolled.
  const rule = await api("POST", "/context-nodes", { project_id: projectId, name: "Walked rule", type: "rule", scope_level: "project", content: "Keep parts apart." });
  for (let part = 0; part < 40; part++) {
    await api("POST", "/file-mappings", { project_id: projectId, glob_pattern: `src/part-${part}/**`, context_node_id: rule.id });
  }
  browser = await launchBrowser(started.home);
  page = await browser.newPage({ viewport: SIZES[0] });
  page.on("pageerror", (error) => pageErrors.push(String(error)));
  trackReads(page);
  await page.addInitScript(
    ([id, name]) => {
      localStorage.setItem("quorvane_project_id", id);
      localStorage.setItem("quorvane_project_name", name);
    },
    [projectId, "Walked Project"],
  );
  await page.goto(`${started.origin}/#token=${started.token}`);
  await page.locator("header").getByText("Walked Project").waitFor();
  // Selecting the project selected its workspace.
  await page.locator("header").getByText("Walked Workspace").waitFor();
});

after(async () => {
  await browser?.close();
  if (started) await stopApp(started);
});

// The page's requests not yet answered in full, and when the last one was. An event stream counts
// as answered once its head arrives: it stays open by design.
const unanswered = new Set();
let lastAnswered = Date.now();
function trackReads(shown) {
  const answered = (request) => {
    if (unanswered.delete(request)) lastAnswered = Date.now();
  };
  shown.on("request", (request) => unanswered.add(request));
  shown.on("requestfinished", answered);
  shown.on("requestfailed", answered);
  shown.on("response", (response) => {
    if ((response.headers()["content-type"] ?? "").startsWith("text/event-stream")) answered(response.request());
  });
}

async function show([id, label, title]) {
  if (label) {
    await page.getByRole("navigation", { name: "Main" }).getByRole("button", { name: label, exact: true }).click();
  } else {
    // The import wizard has no sidebar entry: Project Settings leads to it.
    await page.getByRole("navigation", { name: "Main" }).getByRole("button", { name: "Project Settings", exact: true }).click();
    await page.getByRole("button", { name: "Manage Import" }).click();
  }
  await page.getByRole("heading", { level: 1, name: title }).waitFor();
  // Lazy panels and their first reads: the skeleton gone, every read answered with none after it
  // for a moment (a read's answer may start another), and the answers drawn.
  await page.getByTestId("panel-skeleton").waitFor({ state: "detached" });
  await waitFor(() => unanswered.size === 0 && Date.now() - lastAnswered >= 150, `the reads of ${id}`);
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
}

// axe-core's serious and critical findings on the page as shown, one line each.
async function axeFindings() {
  await page.evaluate(axeSource);
  const results = await page.evaluate(async () => {
    const answer = await window.axe.run(document, { resultTypes: ["violations"] });
    return answer.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help, nodes: v.nodes.map((n) => n.target.join(" ")).slice(0, 4) }));
  });
  return results.filter((v) => v.impact === "serious" || v.impact === "critical").map((v) => `${v.id} (${v.impact}): ${v.help} at ${v.nodes.join(", ")}`);
}

// Content that spills out of its region: the page scrolling sideways, a text cut off by a
// clipping box it does not fit in, or text left of the panel region where no scroll reaches it.
// Drawing surfaces that pan (the graph canvas, the code editor) are left out.
async function overflowFindings() {
  return page.evaluate(() => {
    const found = [];
    const root = document.scrollingElement;
    if (root.scrollWidth > window.innerWidth + 1) found.push(`the page scrolls sideways (${root.scrollWidth} > ${window.innerWidth})`);
    const main = document.querySelector("main");
    const mainBox = main.getBoundingClientRect();
    const describe = (el) => `${el.tagName.toLowerCase()} "${(el.textContent ?? "").trim().slice(0, 40)}"`;
    for (const el of document.querySelectorAll("body *")) {
      if (el.closest(".react-flow, .monaco-editor, [data-overflow-ok]")) continue;
      const own = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
      if (!own) continue;
      const box = el.getBoundingClientRect();
      if (box.width === 0 || box.height === 0) continue;
      const style = getComputedStyle(el);
      if (style.visibility === "hidden") continue;
      const ellipsis = style.textOverflow === "ellipsis";
      // The nearest ancestor that clips sideways.
      let clip = el.parentElement;
      while (clip && clip !== document.body) {
        const overflowX = getComputedStyle(clip).overflowX;
        if (overflowX !== "visible") break;
        clip = clip.parentElement;
      }
      if (clip && clip !== document.body) {
        const clipBox = clip.getBoundingClientRect();
        const scrolls = ["auto", "scroll"].includes(getComputedStyle(clip).overflowX);
        if (!scrolls && !ellipsis && (box.left < clipBox.left - 1 || box.right > clipBox.right + 1) && clipBox.width > 0) {
          found.push(`${describe(el)} is cut off by its box (${Math.round(box.left)}..${Math.round(box.right)} outside ${Math.round(clipBox.left)}..${Math.round(clipBox.right)})`);
        }
      }
      if (main.contains(el) && box.right > mainBox.left && box.left < mainBox.left - 1) {
        found.push(`${describe(el)} starts left of the panel region (${Math.round(box.left)} < ${Math.round(mainBox.left)})`);
      }
      if (box.left > window.innerWidth || box.right < 0) continue;
      if (box.right > window.innerWidth + 1 && !ellipsis) found.push(`${describe(el)} runs past the window's right edge`);
    }
    // The panel region keeps at least most of the window, whatever the sidebar takes.
    if (mainBox.width < window.innerWidth * 0.6) found.push(`the panel region is ${Math.round(mainBox.width)} px of ${window.innerWidth}`);
    return [...new Set(found)].slice(0, 12);
  });
}

test("every screen: no serious or critical axe-core violation at the minimum and at 1920 px, readable at those and the first window size", async () => {
  const problems = [];
  for (const size of SIZES) {
    await page.setViewportSize({ width: size.width, height: size.height });
    for (const screen of SCREENS) {
      await show(screen);
      if (size.name !== "first") {
        for (const finding of await axeFindings()) problems.push(`${screen[0]} at ${size.width}x${size.height}: ${finding}`);
      }
      for (const finding of await overflowFindings()) problems.push(`${screen[0]} at ${size.width}x${size.height}: ${finding}`);
      await screenshot(page, `walk-${screen[0]}-${size.width}x${size.height}`);
    }
  }
  assert.deepEqual(problems, []);
  assert.deepEqual(pageErrors, []);
});

test("the agent install is no drift, and the session-start recipe knows it already injects context", async () => {
  await show(SCREENS.find(([id]) => id === "version-history"));
  await page.getByRole("tab", { name: "Drift Log" }).click();
  await page.getByText("Nothing waits for review.").waitFor();
  await show(SCREENS.find(([id]) => id === "hook-editor"));
  await page.getByRole("button", { name: "Add Hook" }).click();
  await page.getByRole("button", { name: /Session start/ }).click();
  await page.getByText("The agent install already injects this project's context at session start", { exact: false }).waitFor();
  assert.equal(await page.getByRole("button", { name: "Next" }).isDisabled(), true);
  await page.keyboard.press("Escape");
});

test("a phone-sized browser tab: the sidebar keeps to its icons and the panel has the rest", async () => {
  await page.setViewportSize({ width: 390, height: 844 });
  await show(SCREENS[0]);
  const [panel, sidebar] = await page.evaluate(() => [document.querySelector("main").getBoundingClientRect().width, document.querySelector('nav[aria-label="Main"]').getBoundingClientRect().width]);
  assert.ok(sidebar <= 60, `the sidebar takes ${sidebar} px`);
  assert.ok(panel >= 320, `the panel region has ${panel} px of 390`);
  await screenshot(page, "walk-dashboard-390x844");
  await page.setViewportSize(SIZES[0]);
});
