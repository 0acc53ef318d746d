// The document screens in a real browser against the running application: the Spec editor
// (the description hint is never stored, nothing is saved before the form is filled, a save
// sends only the fields changed and keeps machine-enforced constraints, including those written
// while the form was open), the Architecture tab (toolbar, Ctrl+S, the bundled code editor
// under the page's content-security policy with no request leaving the machine), the Context
// editor (nodes, edges, mappings, re-derive, the delete confirmation) and Version history
// (update events with their diff, milestone snapshots, the drift log's "Load more").
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { binary, distIndex, existsSync, launchBrowser, screenshot, startApp, stopApp, waitFor, apiCall } from "./support.mjs";

let started;
let browser;
// One browser context for every page: the code editor's bundle is fetched once and cached.
let context;

const api = (method, path, body) => apiCall(started.origin, started.token, method, path, body);

async function createProject(name, fields = {}) {
  return api("POST", "/project", { name, goal_statement: "", ...fields });
}

// A page showing the given project, with every request it makes recorded.
async function projectPage(project, prepare) {
  const page = await context.newPage();
  await prepare?.(page);
  const requests = [];
  page.on("request", (request) => requests.push({ url: request.url(), method: request.method(), body: request.postData() }));
  await page.addInitScript(
    ([id, name]) => {
      localStorage.setItem("quorvane_project_id", id);
      localStorage.setItem("quorvane_project_name", name);
    },
    [project.id, project.name],
  );
  await page.goto(`${started.origin}/#token=${started.token}`);
  await page.getByRole("navigation", { name: "Main" }).waitFor();
  return { page, requests };
}

const toast = (page, text) => page.locator("[data-sonner-toast]").filter({ hasText: text }).first();

before(async () => {
  assert.ok(existsSync(binary), `application binary missing: ${binary}`);
  assert.ok(existsSync(distIndex), "ui/dist is not built");
  started = await startApp();
  browser = await launchBrowser(started.home);
  context = await browser.newContext({ viewport: { width: 1400, height: 1000 } });
});

after(async () => {
  await browser?.close();
  if (started) await stopApp(started);
});

const ENFORCED = { text: "No eval in handlers", pattern: "eval\\(", severity: "error" };

test("the spec editor saves only what changed and keeps machine-enforced constraints", async () => {
  const project = await createProject("Spec project", { constraints: JSON.stringify(["a", ENFORCED, "b"]) });
  // The first read of the record is held back: until it arrives nothing can be saved.
  let release;
  const held = new Promise((resolve) => (release = resolve));
  const { page, requests } = await projectPage(project, (opened) =>
    opened.route(`**/api/v1/internal/project/${project.id}`, async (route) => {
      if (route.request().method() === "GET") await held;
      await route.continue();
    }),
  );
  await page.keyboard.press("Alt+Shift+Digit2");
  await page.getByRole("heading", { name: "Project Specification" }).waitFor();
  assert.ok(await page.getByRole("button", { name: "Save" }).isDisabled(), "Save waits for the form");
  await page.keyboard.press("Control+s");
  release();
  await page.getByText("Machine-enforced rules (1)").waitFor();
  await page.unroute(`**/api/v1/internal/project/${project.id}`);
  assert.equal(requests.filter((r) => r.method === "PUT").length, 0, "no save before the form was filled");

  // An empty description shows its hint without holding it as content.
  const paragraph = page.locator('[data-testid="spec-description"] .ProseMirror p').first();
  assert.equal(await paragraph.getAttribute("data-placeholder"), "Enter project description...");
  assert.equal((await paragraph.innerText()).trim(), "");
  assert.equal(await page.getByTestId("enforced-rule").innerText(), "No eval in handlers");

  await page.getByRole("textbox", { name: "Goal Statement" }).fill("Ship a governed spec");
  const rows = page.getByPlaceholder("Add a constraint…");
  assert.deepEqual(await rows.evaluateAll((inputs) => inputs.map((input) => input.value)), ["a", "b"]);
  await rows.nth(1).fill("c");
  await page.getByRole("button", { name: "Add", exact: true }).first().click();
  await rows.nth(2).fill("d");
  await screenshot(page, "documents-spec");
  // Ctrl+S with the focus in a field saves as the button does.
  await page.keyboard.press("Control+s");
  await toast(page, "Spec saved").waitFor();

  const put = requests.find((r) => r.method === "PUT" && r.url.endsWith(`/project/${project.id}`));
  const body = JSON.parse(put.body);
  assert.deepEqual(Object.keys(body).sort(), ["constraints", "goal_statement"], "only the changed fields are sent");
  let stored = await api("GET", `/project/${project.id}`);
  assert.deepEqual(JSON.parse(stored.constraints), ["a", ENFORCED, "c", "d"]);
  assert.equal(stored.goal_statement, "Ship a governed spec");
  assert.equal(stored.description, "", "the hint is never stored");

  // A rule the enforcement review writes while the form is open survives the next save.
  const added = { constraint: "No console.log", pattern: "console\\.log" };
  await api("PUT", `/project/${project.id}`, { constraints: JSON.stringify(["a", ENFORCED, "c", "d", added]) });
  await rows.nth(0).fill("a2");
  // Ctrl+S from inside the rich-text editor saves too; the description goes as HTML.
  await page.locator('[data-testid="spec-description"] .ProseMirror').click();
  await page.keyboard.type("Governs agents");
  await page.keyboard.press("Control+s");
  await page.getByText("Machine-enforced rules (2)").waitFor();
  stored = await api("GET", `/project/${project.id}`);
  assert.deepEqual(JSON.parse(stored.constraints), ["a2", ENFORCED, "c", "d", added]);
  assert.equal(stored.description, "<p>Governs agents</p>");

  // Kept after a reload.
  await page.reload();
  await page.getByRole("navigation", { name: "Main" }).waitFor();
  await page.keyboard.press("Alt+Shift+Digit2");
  await page.getByText("Machine-enforced rules (2)").waitFor();
  assert.equal(await page.getByRole("textbox", { name: "Goal Statement" }).inputValue(), "Ship a governed spec");
  await page.close();
});

test("a spec or architecture that failed to load offers a retry, never a save", async () => {
  const project = await createProject("Unreadable project", { goal_statement: "Keep me" });
  const { page, requests } = await projectPage(project, (opened) =>
    opened.route(new RegExp(`/api/v1/internal/project/${project.id}(/architecture)?$`), (route) =>
      route.request().method() === "GET" ? route.fulfill({ status: 500, body: "{}" }) : route.continue(),
    ),
  );
  await page.keyboard.press("Alt+Shift+Digit2");
  await page.getByRole("alert").filter({ hasText: "Couldn't load the project specification." }).waitFor();
  assert.equal(await page.getByRole("button", { name: "Save" }).count(), 0);
  await page.keyboard.press("Control+s");
  await page.getByRole("tab", { name: "Architecture" }).click();
  await page.getByRole("alert").filter({ hasText: "Couldn't load the architecture document." }).waitFor();
  assert.equal(await page.getByRole("button", { name: "Save" }).count(), 0);
  await page.keyboard.press("Control+s");
  assert.equal(requests.filter((r) => r.method === "PUT").length, 0);
  assert.equal((await api("GET", `/project/${project.id}`)).goal_statement, "Keep me");
  await page.close();
});

test("the architecture editor formats, saves with Ctrl+S and stays on the machine", async () => {
  const project = await createProject("Architecture project");
  const { page, requests } = await projectPage(project);
  const violations = [];
  page.on("console", (message) => {
    if (message.type() === "error") violations.push(message.text());
  });
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (event) => console.error(`csp: ${event.violatedDirective} ${event.blockedURI}`));
  });
  await page.reload();
  await page.getByRole("navigation", { name: "Main" }).waitFor();
  await page.getByRole("button", { name: "Spec Editor" }).click();
  await page.getByRole("tab", { name: "Architecture" }).click();
  await page.getByRole("heading", { name: "Architecture Document" }).waitFor();
  const editor = page.locator('[data-testid="architecture-editor"] .monaco-editor');
  await editor.waitFor({ timeout: 20000 });
  await editor.click();
  await page.keyboard.type("hello");
  await page.keyboard.press("Control+a");
  await page.getByRole("button", { name: "Bold" }).click();
  // The font size steps and is kept.
  await page.getByRole("button", { name: "Increase font size" }).click();
  assert.equal(await page.evaluate(() => localStorage.getItem("quorvane:architecture:fontSize")), "15");
  await editor.click();
  await page.keyboard.press("Control+s");
  await toast(page, "Architecture saved").waitFor();
  await screenshot(page, "documents-architecture");
  const stored = await api("GET", `/project/${project.id}/architecture`);
  assert.equal(stored.content, "**hello**");

  const outside = requests.filter((r) => !r.url.startsWith(started.origin) && !r.url.startsWith("data:") && !r.url.startsWith("blob:"));
  assert.deepEqual(outside, [], "no request leaves the machine");
  assert.deepEqual(violations.filter((text) => text.startsWith("csp:")), []);
  await page.close();
});

// A node whose content is one long line (a directory tree, a minified file) stays inside its card
// at 1280×800: the page does not scroll sideways and the node's Edit and Delete stay on screen.
test("a 5,000-character one-line node wraps inside the context editor at 1280×800", async () => {
  const project = await createProject("Wide node project");
  const line = Array.from({ length: 600 }, (_, i) => `src/m${String(i).padStart(3, "0")}/`).join("").slice(0, 5000);
  assert.equal(line.length, 5000);
  await api("POST", "/context-nodes", { project_id: project.id, name: "Directory Structure", type: "standard", scope_level: "project", scope_name: "", content: line });
  const { page } = await projectPage(project, (p) => p.setViewportSize({ width: 1280, height: 800 }));
  await page.keyboard.press("Alt+Shift+Digit9");
  await page.getByRole("heading", { name: "Context Editor", level: 2 }).waitFor();
  await page.getByText("Directory Structure", { exact: true }).waitFor();
  const widths = await page.evaluate(() => {
    const host = document.querySelector('[data-testid="panel-host"]');
    return {
      page: [document.documentElement.scrollWidth, document.documentElement.clientWidth],
      host: [host.scrollWidth, host.clientWidth],
    };
  });
  assert.ok(widths.page[0] <= widths.page[1], `the page scrolls sideways: ${JSON.stringify(widths)}`);
  assert.ok(widths.host[0] <= widths.host[1], `the panel scrolls sideways: ${JSON.stringify(widths)}`);
  for (const name of ["Edit Directory Structure", "Delete Directory Structure"]) {
    const button = page.getByRole("button", { name, exact: true });
    const box = await button.boundingBox();
    assert.ok(box && box.x >= 0 && box.x + box.width <= 1280, `${name} is off-screen: ${JSON.stringify(box)}`);
    await button.click({ trial: true });
  }
  const edges = await page.getByText("Edges", { exact: true }).boundingBox();
  assert.ok(edges && edges.x + edges.width <= 1280, `the Edges panel is off-screen: ${JSON.stringify(edges)}`);
  await screenshot(page, "context-editor-long-node");
  await page.close();
});

test("the context editor creates nodes, edges and mappings, re-derives, and asks before a delete", async () => {
  const project = await createProject("Context project");
  const target = await api("POST", "/context-nodes", {
    project_id: project.id,
    name: "db-rules",
    type: "standard",
    scope_level: "project",
    scope_name: "",
    content: "Use migrations",
  });
  const { page } = await projectPage(project);
  await page.keyboard.press("Alt+Shift+Digit9");
  await page.getByRole("heading", { name: "Context Editor", level: 2 }).waitFor();
  await page.getByText("db-rules").waitFor();

  await page.getByRole("button", { name: "Add Node" }).click();
  await page.getByRole("dialog", { name: "New Context Node" }).waitFor();
  await page.getByLabel("Name", { exact: true }).fill("auth-rules");
  await page.getByLabel("Content").fill("Use OAuth for every login");
  await page.getByRole("button", { name: "Create Node" }).click();
  await toast(page, "Node created").waitFor();
  const card = page.getByTestId("context-node").filter({ hasText: "auth-rules" });
  await card.waitFor();
  const created = (await api("GET", `/project/${project.id}/context-nodes`)).data.find((node) => node.name === "auth-rules");
  assert.equal(created.content, "Use OAuth for every login");

  await card.click();
  await page.getByText("No edges").waitFor();
  await page.getByRole("combobox", { name: "Target node" }).click();
  await page.getByRole("option", { name: "db-rules" }).click();
  await page.getByRole("button", { name: "Add edge" }).click();
  await toast(page, "Edge created").waitFor();
  const edge = page.getByTestId("edge-row").filter({ hasText: target.id });
  await edge.getByText("depends_on").waitFor();

  await page.getByLabel("Glob pattern").fill("src/auth/**");
  await page.getByRole("combobox", { name: "Mapped node" }).click();
  await page.getByRole("option", { name: "auth-rules" }).click();
  await page.getByRole("button", { name: "Add mapping" }).click();
  await toast(page, "Mapping created").waitFor();
  await page.getByTestId("mapping-row").filter({ hasText: "src/auth/**" }).getByText("auth-rules").waitFor();
  // The project-level node mapped to one area is offered that area as its scope.
  await page.getByText("Scope Suggestions").waitFor();
  assert.equal(await page.getByLabel("Scope name").inputValue(), "auth");

  await page.getByRole("button", { name: "Re-derive" }).click();
  const summary = await toast(page, /^Re-derive complete: \+\d+, refreshed \d+, \d+ removals proposed$/).first().innerText();
  console.log("rederive toast:", summary);
  await screenshot(page, "documents-context");

  // Applying the suggestion narrows the node's scope, and the suggestion goes.
  await page.getByRole("button", { name: "Apply" }).click();
  await toast(page, "Scope updated").waitFor();
  await page.getByText("Scope Suggestions").waitFor({ state: "detached" });
  await page.getByRole("region", { name: "Feature nodes" }).getByText("auth-rules").waitFor();

  // A delete names what goes with the node, and Cancel keeps it.
  await card.getByRole("button", { name: "Delete auth-rules" }).click();
  const confirm = page.getByRole("alertdialog");
  await confirm.getByText("Its 1 edge and 1 file mapping are deleted with it.").waitFor();
  await confirm.getByText("Mapping: src/auth/**").waitFor();
  await confirm.getByText("Edge: depends_on db-rules").waitFor();
  await confirm.getByRole("button", { name: "Cancel" }).click();
  assert.ok((await api("GET", `/project/${project.id}/context-nodes`)).data.some((node) => node.name === "auth-rules"));
  await card.getByRole("button", { name: "Delete auth-rules" }).click();
  await page.getByRole("alertdialog").getByRole("button", { name: "Delete" }).click();
  await toast(page, "Node deleted").waitFor();
  await card.waitFor({ state: "detached" });
  const left = (await api("GET", `/project/${project.id}/context-nodes`)).data.map((node) => node.name);
  assert.ok(left.includes("db-rules") && !left.includes("auth-rules"), left.join(", "));
  await page.close();
});

test("the mapping form refuses a pattern that can never match and says why beside the field", async () => {
  const project = await createProject("Mapping project");
  await api("POST", "/context-nodes", { project_id: project.id, name: "api-rules", type: "rule", scope_level: "project", scope_name: "", content: "Validate input" });
  const { page, requests } = await projectPage(project);
  await page.keyboard.press("Alt+Shift+Digit9");
  await page.getByRole("heading", { name: "Context Editor", level: 2 }).waitFor();
  const field = page.getByLabel("Glob pattern");
  await page.getByRole("combobox", { name: "Mapped node" }).click();
  await page.getByRole("option", { name: "api-rules" }).click();

  const reasons = [
    ["src/[db", "Invalid glob pattern 'src/[db': unclosed character class; missing ']'."],
    ["../outside/**", "Invalid glob pattern '../outside/**': a '..' segment leaves the project's folder, so no project file matches it."],
  ];
  for (const [pattern, reason] of reasons) {
    await field.fill(pattern);
    await page.getByRole("button", { name: "Add mapping" }).click();
    // The route's own sentence, tied to the field it is about, and no toast besides it.
    const error = page.locator("#mapping-glob-error");
    await error.getByText(reason, { exact: true }).waitFor();
    assert.equal(await field.getAttribute("aria-describedby"), "mapping-glob-error");
    assert.equal(await field.getAttribute("aria-invalid"), "true");
    assert.equal(await page.locator("[data-sonner-toast]").count(), 0);
  }
  const sent = requests.filter((r) => r.method === "POST" && r.url.endsWith("/api/v1/internal/file-mappings"));
  assert.deepEqual(sent.map((r) => JSON.parse(r.body).glob_pattern), ["src/[db", "../outside/**"]);
  assert.deepEqual((await api("GET", `/project/${project.id}/file-mappings`)).data, []);

  // Typing again takes the refusal away; a sound pattern is stored.
  await field.fill("src/db/**");
  await page.locator("#mapping-glob-error").waitFor({ state: "detached" });
  await page.getByRole("button", { name: "Add mapping" }).click();
  await toast(page, "Mapping created").waitFor();
  await page.getByTestId("mapping-row").filter({ hasText: "src/db/**" }).getByText("api-rules").waitFor();
  await page.close();
});

// A repository whose last commit adds `count` files, connected to the project and synced: one
// change event per file.
async function seedChanges(project, count) {
  const repo = join(started.home, `repo-${project.id}`);
  mkdirSync(repo, { recursive: true });
  const git = (...args) =>
    execFileSync("git", args, {
      cwd: repo,
      env: { ...process.env, HOME: started.home, GIT_AUTHOR_NAME: "t", GIT_AUTHOR_EMAIL: "t@example.invalid", GIT_COMMITTER_NAME: "t", GIT_COMMITTER_EMAIL: "t@example.invalid" },
    });
  git("init", "-q");
  writeFileSync(join(repo, "README.md"), "start\n");
  git("add", ".");
  git("commit", "-q", "-m", "start");
  mkdirSync(join(repo, "src"), { recursive: true });
  for (let index = 0; index < count; index++) writeFileSync(join(repo, "src", `file${index}.ts`), `export const v${index} = ${index};\n`);
  git("add", ".");
  git("commit", "-q", "-m", "many files");
  await api("POST", "/import/connect", { project_id: project.id, path: repo });
  await api("POST", "/changes/sync", { project_id: project.id });
}

test("version history shows update diffs, milestone snapshots and pages the drift log", async () => {
  const project = await createProject("History project");
  await api("PUT", `/project/${project.id}`, { name: "History project renamed" });
  const phase = await api("POST", "/phase", { project_id: project.id, name: "Launch", phase_order: 1 });
  await api("PUT", `/phase/${phase.id}`, { status: "complete" });
  await seedChanges(project, 51);

  const { page, requests } = await projectPage(project);
  const violations = [];
  page.on("console", (message) => {
    if (message.type() === "error" && message.text().startsWith("csp:")) violations.push(message.text());
  });
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (event) => console.error(`csp: ${event.violatedDirective} ${event.blockedURI}`));
  });
  await page.reload();
  await page.getByRole("navigation", { name: "Main" }).waitFor();
  await page.keyboard.press("Alt+Shift+Digit7");
  await page.getByRole("heading", { name: "Version History", level: 2 }).waitFor();

  const snapshot = page.getByTestId("snapshot-row").filter({ hasText: "milestone: phase 'Launch' completed" });
  await snapshot.getByText("milestone", { exact: true }).waitFor();

  // Told as a sentence naming the project.
  const rename = page.getByTestId("version-event").filter({ hasText: "Updated the name of project “History project renamed”" });
  await rename.waitFor();
  await rename.getByRole("button", { name: "Show diff" }).click();
  const diff = rename.getByTestId("diff-viewer");
  await diff.locator(".monaco-diff-editor").waitFor({ timeout: 20000 });
  const sides = diff.locator(".view-lines");
  await page.waitForFunction(
    () => {
      const lines = [...document.querySelectorAll('[data-testid="diff-viewer"] .view-lines')].map((node) => node.textContent.replace(/\u00a0/g, " "));
      return lines.length === 2 && lines[0].includes("History project") && lines[1].includes("History project renamed");
    },
    null,
    { timeout: 20000 },
  );
  assert.equal(await sides.count(), 2);
  // The comparison runs in the editor's worker, started from the page's own origin.
  await waitFor(() => page.workers().length > 0, "the code editor's worker");
  for (const worker of page.workers()) assert.ok(worker.url().startsWith(started.origin), worker.url());
  await screenshot(page, "documents-history");
  // Closing the comparison disposes it without an error of the editor.
  const pageErrors = [];
  page.on("pageerror", (error) => pageErrors.push(error.message));
  await rename.getByRole("button", { name: "Show diff" }).click();
  await diff.waitFor({ state: "detached" });
  await page.waitForTimeout(300);
  assert.deepEqual(pageErrors, []);

  await page.getByRole("tab", { name: "Drift Log" }).click();
  // It opens on every classification's pending changes, so the page size alone decides what is
  // listed.
  for (const name of ["Growth", "Expected"]) {
    const toggle = page.getByRole("button", { name, exact: true });
    if ((await toggle.getAttribute("aria-pressed")) !== "true") await toggle.click();
  }
  const rows = page.getByTestId("change-row");
  await page.getByRole("button", { name: "Load more" }).waitFor();
  assert.equal(await rows.count(), 50);
  await page.getByRole("button", { name: "Load more" }).click();
  await page.getByRole("button", { name: "Load more" }).waitFor({ state: "detached" });
  assert.equal(await rows.count(), 51);
  const pages = requests.filter((r) => r.url.includes("/api/v1/internal/changes?") && r.url.includes("classification=drift%2Cunknown%2Cgrowth%2Cexpected"));
  assert.deepEqual(
    pages.map((r) => new URL(r.url).searchParams.get("offset")),
    ["0", "50"],
  );
  assert.ok(pages.every((r) => new URL(r.url).searchParams.get("limit") === "50"));
  await screenshot(page, "documents-drift");

  // A review sends the choice and the row shows it after the reload (under "All": the log
  // opens on what waits for review, which a flagged change no longer does).
  await page.getByRole("group", { name: "Review status" }).getByRole("button", { name: "All", exact: true }).click();
  await page.getByRole("button", { name: "Load more" }).waitFor();
  await rows.first().getByRole("button", { name: "Flag" }).click();
  await page.getByTestId("change-row").getByText("Flagged", { exact: true }).first().waitFor();
  assert.deepEqual(violations, []);
  await page.close();
});

// A change to a mapped file is classed as growth and waits for review: the log shows it as it
// opens, and says "All clear" only once nothing waits.
test("the drift log opens on what waits for review, a mapped file's growth included", async () => {
  const project = await createProject("Mapped project");
  const repo = join(started.home, `repo-${project.id}`);
  mkdirSync(join(repo, "src"), { recursive: true });
  const git = (...args) =>
    execFileSync("git", args, {
      cwd: repo,
      env: { ...process.env, HOME: started.home, GIT_AUTHOR_NAME: "t", GIT_AUTHOR_EMAIL: "t@example.invalid", GIT_COMMITTER_NAME: "t", GIT_COMMITTER_EMAIL: "t@example.invalid" },
    });
  git("init", "-q");
  writeFileSync(join(repo, "src", "parser.py"), "def parse():\n    return 1\n");
  git("add", ".");
  git("commit", "-q", "-m", "start");
  await api("POST", "/import/connect", { project_id: project.id, path: repo });
  const node = await api("POST", "/context-nodes", { project_id: project.id, name: "Parser rules", type: "standard", scope_level: "project", scope_name: "", content: "Parse strictly" });
  await api("POST", "/file-mappings", { project_id: project.id, glob_pattern: "src/parser.py", context_node_id: node.id });
  writeFileSync(join(repo, "src", "parser.py"), "def parse():\n    return 2\n");
  git("commit", "-q", "-am", "change the parser");
  const synced = await api("POST", "/changes/sync", { project_id: project.id });
  assert.equal(synced.summary.growth, 1, JSON.stringify(synced));
  assert.equal(synced.summary.pending_attention, 0, "the change is no drift: the sidebar badge stays off");

  const { page } = await projectPage(project);
  // The sidebar says a change waits, though it is no drift.
  const badge = page.getByRole("navigation", { name: "Main" }).getByRole("button", { name: "1 change waits for review" });
  await badge.waitFor();
  assert.equal(await page.getByRole("button", { name: /pending drift event/ }).count(), 0);
  await page.getByRole("button", { name: "Version History" }).click();
  await page.getByRole("tab", { name: "Drift Log" }).click();
  const row = page.getByTestId("change-row").filter({ hasText: "src/parser.py" });
  await row.getByText("growth", { exact: true }).waitFor();
  assert.equal(await page.getByText("All clear").count(), 0);
  await screenshot(page, "documents-drift-growth");

  // Reviewed, nothing waits: now the log is clear, and says so.
  await row.getByRole("button", { name: "Accept" }).click();
  await page.getByText("All clear").waitFor();
  await page.getByText("Nothing waits for review.").waitFor();
  await badge.waitFor({ state: "detached" });
  // Under a filter that hides a waiting change, the log says it waits instead.
  writeFileSync(join(repo, "src", "parser.py"), "def parse():\n    return 3\n");
  git("commit", "-q", "-am", "change it again");
  await api("POST", "/changes/sync", { project_id: project.id });
  await page.reload();
  await page.getByRole("button", { name: "Version History" }).click();
  await page.getByRole("tab", { name: "Drift Log" }).click();
  await page.getByTestId("change-row").filter({ hasText: "src/parser.py" }).first().waitFor();
  await page.getByRole("button", { name: "Growth", exact: true }).click();
  await page.getByText(/^No change events match the current filters; \d+ changes? waits? for review\.$/).waitFor();
  assert.equal(await page.getByText("All clear").count(), 0);
  await page.getByRole("button", { name: "Show what waits for review" }).click();
  await page.getByTestId("change-row").filter({ hasText: "src/parser.py" }).first().waitFor();
  await page.close();
});
