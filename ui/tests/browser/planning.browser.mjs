// The planning screens in a real browser against the running application: the phase planner
// (create, drag reordering kept by the service, the delete confirmation naming the tasks, the
// dependency graph), the tickets board with the task editor and its reports, the decision log
// and the search panel. Each test works on its own project, seeded through the API.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { binary, distIndex, existsSync, launchBrowser, openPage, readToken, screenshot, startApp, stopApp, apiCall } from "./support.mjs";

let started;
let browser;
let token;

before(async () => {
  assert.ok(existsSync(binary), `application binary missing: ${binary}`);
  assert.ok(existsSync(distIndex), "ui/dist is not built");
  started = await startApp();
  token = readToken(started.home);
  browser = await launchBrowser(started.home);
});

after(async () => {
  await browser?.close();
  if (started) await stopApp(started);
});

const api = (method, path, body) => apiCall(started.origin, token, method, path, body);

const listPhases = async (projectId) => (await api("GET", `/project/${projectId}/phases?limit=500`)).data;
const listTasks = async (phaseId) => (await api("GET", `/phase/${phaseId}/tasks?limit=500`)).data;

async function newProject(name) {
  return api("POST", "/project", { name, goal_statement: `The goal of ${name}` });
}

// A page with the project already selected, as a returning user finds it.
async function pageOn(projectId) {
  const page = await browser.newPage();
  await page.addInitScript((id) => localStorage.setItem("quorvane_project_id", id), projectId);
  await page.goto(`${started.origin}/#token=${started.token}`);
  await page.getByRole("navigation", { name: "Main" }).waitFor();
  return page;
}

async function go(page, shortcut, heading) {
  await page.locator("body").click({ position: { x: 1, y: 1 } });
  await page.keyboard.press(`Alt+Shift+Digit${shortcut}`);
  await page.getByRole("heading", { level: 2, name: heading, exact: true }).waitFor();
}

const phaseNames = (page) => page.getByRole("list", { name: "Phases" }).locator(":scope > li").evaluateAll((items) =>
  items.map((item) => item.getAttribute("aria-label").replace(/^Phase /, "")),
);

// Drags with small pointer steps: the sortable list starts a drag only past its 5 px threshold.
async function drag(page, from, to) {
  const a = await from.boundingBox();
  const b = await to.boundingBox();
  await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2);
  await page.mouse.down();
  await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2 + 8, { steps: 4 });
  await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2, { steps: 20 });
  await page.waitForTimeout(150);
  await page.mouse.up();
}

async function waitUntil(check, what, timeoutMs = 10000) {
  const start = Date.now();
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() - start > timeoutMs) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

test("phase planner: create, drag reordering kept after reload, delete asks and names the tasks", async () => {
  const project = await newProject("Planner");
  const page = await pageOn(project.id);
  await go(page, "3", "Phase Planner");
  await page.getByText("No phases yet. Create one to get started.").waitFor();

  await page.getByRole("button", { name: "Add Phase" }).click();
  const dialog = page.getByRole("dialog", { name: "New Phase" });
  await dialog.getByPlaceholder("Phase name").fill("  MVP  ");
  await dialog.getByRole("button", { name: "Create Phase" }).click();
  await page.getByText("Phase created").waitFor();
  const mvp = page.getByRole("listitem", { name: "Phase MVP" });
  await mvp.getByText("#1", { exact: true }).waitFor();
  assert.equal(await dialog.count(), 0, "the dialog closed");

  for (const [order, name] of [[2, "Two"], [3, "Three"], [4, "Four"]]) {
    await api("POST", "/phase", { project_id: project.id, name, phase_order: order });
  }
  await page.reload();
  await page.getByRole("button", { name: "Phase Planner" }).click();
  await waitUntil(async () => (await phaseNames(page)).length === 4, "four phases");
  assert.deepEqual(await phaseNames(page), ["MVP", "Two", "Three", "Four"]);

  await drag(page, page.getByRole("button", { name: "Reorder phase Four" }), page.getByRole("button", { name: "Reorder phase MVP" }));
  // The four renumbering writes land in any order; the stored list settles on the new order.
  const stored = async () => (await listPhases(project.id)).map((p) => `${p.phase_order}:${p.name}`).join();
  await waitUntil(async () => (await stored()) === "1:Four,2:MVP,3:Two,4:Three", "the stored order");
  await page.reload();
  await page.getByRole("button", { name: "Phase Planner" }).click();
  await waitUntil(async () => (await phaseNames(page)).join() === "Four,MVP,Two,Three", "the order after reload");
  await page.getByRole("listitem", { name: "Phase Four" }).getByText("#1", { exact: true }).waitFor();
  await screenshot(page, "planning-phase-planner");

  // The details: a description saved, a glob added trimmed (and not twice).
  await page.getByRole("button", { name: "Expand phase MVP" }).click();
  const details = page.getByRole("listitem", { name: "Phase MVP" });
  await details.getByText("No tasks yet.").waitFor();
  const save = details.getByRole("button", { name: "Save", exact: true });
  assert.equal(await save.isDisabled(), true);
  await details.getByPlaceholder("Phase description…").fill("The smallest useful thing");
  await save.click();
  await page.getByText("Phase updated").waitFor();
  await details.getByPlaceholder("Glob pattern (e.g. src/**)").fill("  src/**  ");
  await details.getByRole("button", { name: "Add glob" }).click();
  await details.getByRole("button", { name: "Remove src/**" }).waitFor();
  const mvpStored = (await listPhases(project.id)).find((p) => p.name === "MVP");
  assert.equal(mvpStored.description, "The smallest useful thing");
  assert.equal(mvpStored.path_globs, '["src/**"]');
  await page.getByRole("button", { name: "Collapse phase MVP" }).click();

  // Dropping a phase on itself sends nothing.
  const puts = [];
  page.on("request", (request) => request.method() === "PUT" && puts.push(request.url()));
  const two = page.getByRole("button", { name: "Reorder phase Two" });
  await drag(page, two, two);
  await page.waitForTimeout(300);
  assert.deepEqual(puts, []);

  // The delete confirmation names the tasks that go with the phase; Cancel keeps everything.
  const phases = await listPhases(project.id);
  const doomed = phases.find((p) => p.name === "Two");
  await api("POST", "/task", { phase_id: doomed.id, name: "Write the parser" });
  await api("POST", "/task", { phase_id: doomed.id, name: "Ship the parser" });
  await page.getByRole("button", { name: "Delete phase Two" }).click();
  const confirm = page.getByRole("alertdialog");
  await confirm.getByText('Delete phase "Two"?').waitFor();
  await confirm.getByText("Its 2 tasks and their reports are deleted with it.", { exact: false }).waitFor();
  await confirm.getByText("Write the parser").waitFor();
  await confirm.getByText("Ship the parser").waitFor();
  await screenshot(page, "planning-phase-delete");
  await confirm.getByRole("button", { name: "Cancel" }).click();
  assert.equal((await listPhases(project.id)).length, 4);
  assert.deepEqual(puts, [], "cancel sent nothing");

  await page.getByRole("button", { name: "Delete phase Two" }).click();
  await page.getByRole("alertdialog").getByRole("button", { name: "Delete" }).click();
  await page.getByText("Phase deleted").waitFor();
  await waitUntil(async () => (await phaseNames(page)).join() === "Four,MVP,Three", "the list without the phase");
  assert.deepEqual((await listPhases(project.id)).map((p) => p.name), ["Four", "MVP", "Three"]);
  await page.close();
});

const column = (page, label) => page.getByRole("region", { name: label, exact: true });
const card = (page, label, name) => column(page, label).getByRole("button", { name, exact: true });
const activeTicket = async (projectId) => (await api("GET", `/projects/${projectId}/active-ticket`)).task;

test("tickets: create, drag to In Progress makes the active ticket, a refused move goes back, reports, edit and delete", async () => {
  const project = await newProject("Board");
  const phase = await api("POST", "/phase", { project_id: project.id, name: "Build", phase_order: 1 });
  const page = await pageOn(project.id);
  await go(page, "4", "Tickets");
  await page.getByRole("combobox", { name: "Select phase: Build" }).waitFor();
  await page.getByRole("combobox", { name: "Select phase: Build" }).getByText("Phase: Build").waitFor();

  await page.getByRole("button", { name: "Add Task", exact: true }).click();
  const sheet = page.getByRole("dialog", { name: "New Task" });
  await sheet.getByRole("textbox", { name: "Name", exact: true }).fill("  Parser  ");
  await sheet.getByRole("textbox", { name: "Spec", exact: true }).fill("Parse the input\nthen the rest");
  await sheet.getByRole("textbox", { name: "Acceptance Criteria", exact: true }).fill("reads a\r\n\r\n   \r\nreads b\nreads c");
  await sheet.getByRole("button", { name: "Create Task" }).click();
  await page.getByText("Task created").waitFor();
  const created = card(page, "Backlog", "Parser");
  await created.waitFor();
  await created.getByText("AC 3").waitFor();
  await created.getByText("Parse the input", { exact: true }).waitFor();
  const [task] = await listTasks(phase.id);
  assert.equal(task.name, "Parser");
  assert.equal(task.status, "backlog");

  await drag(page, created, page.locator('[data-drop-zone="in_progress"]'));
  await card(page, "In Progress", "Parser").waitFor();
  await waitUntil(async () => (await activeTicket(project.id))?.id === task.id, "the active ticket");
  await waitUntil(async () => (await card(page, "In Progress", "Parser").getAttribute("aria-current")) === "true", "the ring on the active card");
  await screenshot(page, "planning-tickets");

  // The service refuses the next move: the card returns with the error toast; the active ticket stays.
  await page.route(`**/api/v1/internal/task/${task.id}`, (route) =>
    route.request().method() === "PUT"
      ? route.fulfill({ status: 409, contentType: "application/json", body: '{"error":{"code":"CONFLICT","message":"moved elsewhere"}}' })
      : route.continue(),
  );
  await drag(page, card(page, "In Progress", "Parser"), page.locator('[data-drop-zone="done"]'));
  await page.getByText("Moved elsewhere.", { exact: true }).waitFor();
  assert.equal(await page.getByText("/api/v1/", { exact: false }).count(), 0, "no route in the page");
  await card(page, "In Progress", "Parser").waitFor();
  assert.equal(await column(page, "Done").getByText("No tasks").count(), 1);
  assert.equal((await activeTicket(project.id))?.id, task.id);
  assert.equal((await listTasks(phase.id))[0].status, "in_progress");
  await page.unroute(`**/api/v1/internal/task/${task.id}`);

  // A filed report shows in the editor's Reports tab; a blank edge-case section is left out.
  await api("POST", `/tasks/${task.id}/reports`, {
    certificate: {
      definitions: "D is the parser",
      premises: "P holds",
      analysis: "A follows",
      edge_cases: "   ",
      counterexample: "none found",
      formal_conclusion: "The parser reads every input",
      answer: "YES",
    },
  });
  await page.reload();
  await page.getByRole("button", { name: "Tickets" }).click();
  await card(page, "In Progress", "Parser").getByText("R 1").waitFor();
  await card(page, "In Progress", "Parser").click();
  const editor = page.getByRole("dialog", { name: "Edit Task" });
  await editor.getByRole("tab", { name: "Reports" }).click();
  await editor.getByText("Formal Conclusion", { exact: true }).waitFor();
  await editor.getByText("The parser reads every input").waitFor();
  assert.equal(await editor.getByText("Edge Cases", { exact: true }).count(), 0);
  await screenshot(page, "planning-task-reports");

  // Saving sends only what changed; deleting the active ticket also clears it.
  await editor.getByRole("tab", { name: "Spec" }).click();
  const bodies = [];
  page.on("request", (request) => request.method() === "PUT" && request.url().includes("/task/") && bodies.push(request.postDataJSON()));
  await editor.getByRole("textbox", { name: "Name", exact: true }).fill("Parser v2");
  await editor.getByRole("button", { name: "Save Changes" }).click();
  await page.getByText("Task updated").waitFor();
  assert.deepEqual(bodies, [{ name: "Parser v2" }]);
  await card(page, "In Progress", "Parser v2").click();
  await page.getByRole("dialog", { name: "Edit Task" }).getByRole("button", { name: "Delete ticket" }).click();
  await page.getByRole("alertdialog").getByText("Delete this ticket?").waitFor();
  await page.getByRole("alertdialog").getByRole("button", { name: "Delete" }).click();
  await page.getByText("Ticket deleted").waitFor();
  await waitUntil(async () => (await activeTicket(project.id)) === null, "the cleared active ticket");
  assert.deepEqual(await listTasks(phase.id), []);
  await page.close();
});

test("phase graph: B depends on A gives two boxes and one edge; clicking B opens its tickets", async () => {
  const project = await newProject("Graph");
  const a = await api("POST", "/phase", { project_id: project.id, name: "Alpha", phase_order: 1, status: "complete" });
  const b = await api("POST", "/phase", { project_id: project.id, name: "Beta", phase_order: 2, dependencies: JSON.stringify([a.id]) });
  await api("POST", "/task", { phase_id: a.id, name: "Alpha work" });
  await api("POST", "/task", { phase_id: b.id, name: "Beta work" });
  const page = await pageOn(project.id);
  await go(page, "3", "Phase Planner");
  await page.getByRole("tab", { name: "Dependency Graph" }).click();
  const boxes = page.locator(".react-flow__node");
  await waitUntil(async () => (await boxes.count()) === 2, "two phase boxes");
  await waitUntil(async () => (await page.locator(".react-flow__edge").count()) === 1, "one edge");
  assert.equal(await page.locator(`.react-flow__edge[data-id="e-${a.id}-${b.id}"]`).count(), 1);
  const alphaBox = await boxes.filter({ hasText: "Alpha" }).boundingBox();
  const betaBox = await boxes.filter({ hasText: "Beta" }).boundingBox();
  assert.ok(alphaBox.y + alphaBox.height <= betaBox.y, "the phase depended on is drawn above its dependent");
  assert.equal(await boxes.filter({ hasText: "Alpha" }).locator('[data-status="complete"]').count(), 1);
  await screenshot(page, "planning-phase-graph");

  await boxes.filter({ hasText: "Beta" }).click();
  await page.getByRole("heading", { level: 2, name: "Tickets", exact: true }).waitFor();
  await page.getByRole("combobox", { name: "Select phase: Beta" }).waitFor();
  await card(page, "Backlog", "Beta work").waitFor();
  assert.equal(await page.getByRole("button", { name: "Alpha work" }).count(), 0);
  await page.close();
});

test("decision log: log a decision, filter, forbidden dependencies trimmed, a refused author", async () => {
  const project = await newProject("Decisions");
  const page = await pageOn(project.id);
  await go(page, "5", "Decision Log");
  await page.getByText("No decisions recorded yet.").waitFor();

  await page.getByRole("button", { name: "Add Decision" }).click();
  let sheet = page.getByRole("dialog", { name: "Log Decision" });
  await sheet.getByRole("textbox", { name: "Decision", exact: true }).fill("Use SQLite");
  await sheet.getByRole("textbox", { name: "Rationale", exact: true }).fill("One file, no server");
  await sheet.getByRole("button", { name: "Log Decision" }).click();
  await page.getByText("Decision logged").waitFor();
  await page.getByRole("listitem", { name: "Use SQLite" }).waitFor();
  const decisions = async () => (await api("GET", `/project/${project.id}/decisions?limit=500`)).data;
  const [logged] = await decisions();
  assert.equal(logged.made_by, "user");
  assert.equal(logged.agent_name ?? null, null);

  // The server refuses an author other than "user" or "agent": the sheet stays with its text.
  await page.getByRole("button", { name: "Add Decision" }).click();
  sheet = page.getByRole("dialog", { name: "Log Decision" });
  await sheet.getByRole("textbox", { name: "Decision", exact: true }).fill("Adopt gRPC");
  await sheet.getByRole("textbox", { name: "Made By", exact: true }).fill("User");
  await sheet.getByRole("button", { name: "Log Decision" }).click();
  await page.getByText("invalid made_by", { exact: false }).waitFor();
  assert.equal(await sheet.getByRole("textbox", { name: "Decision", exact: true }).inputValue(), "Adopt gRPC");
  await sheet.getByRole("button", { name: "Close" }).click();

  await api("POST", "/decision", { project_id: project.id, decision: "Cache with Redis", rationale: "speed", made_by: "agent", agent_name: "claude-x" });
  await page.reload();
  await page.getByRole("button", { name: "Decision Log" }).click();
  const filter = page.getByPlaceholder("Filter decisions...");
  await filter.fill("CLAUDE");
  await page.getByRole("listitem", { name: "Cache with Redis" }).waitFor();
  assert.equal(await page.getByRole("listitem", { name: "Use SQLite" }).count(), 0);
  await filter.fill("zzzz");
  await page.getByText("No decisions recorded yet.").waitFor();
  await filter.fill("");

  const card = page.getByRole("listitem", { name: "Use SQLite" });
  await card.getByRole("button", { name: "Forbids (0)" }).click();
  await card.getByText("Forbidden Dependencies").waitFor();
  await card.getByPlaceholder("e.g. openssl").fill("  openssl  ");
  await card.getByRole("button", { name: "Add dependency" }).click();
  await card.getByRole("button", { name: "Remove openssl" }).waitFor();
  await card.getByRole("button", { name: "Forbids (1)" }).waitFor();
  assert.equal((await decisions()).find((d) => d.id === logged.id).forbids, '["openssl"]');
  await screenshot(page, "planning-decision-log");

  const puts = [];
  page.on("request", (request) => request.method() === "PUT" && puts.push(request.url()));
  await card.getByPlaceholder("e.g. openssl").fill("openssl ");
  await card.getByRole("button", { name: "Add dependency" }).click();
  assert.equal(await card.getByPlaceholder("e.g. openssl").inputValue(), "");
  await card.getByRole("button", { name: "Remove openssl" }).click();
  await card.getByRole("button", { name: "Forbids (0)" }).waitFor();
  assert.equal(puts.length, 1, "the duplicate sent nothing; the removal one update");
  assert.equal((await decisions()).find((d) => d.id === logged.id).forbids, "[]");
  await page.close();
});

test("search: the 2-character hint, a task hit opens its editor, no results, a group pages on through the API", async () => {
  const project = await newProject("Searchable");
  const phase = await api("POST", "/phase", { project_id: project.id, name: "Only", phase_order: 1 });
  await api("POST", "/task", { phase_id: phase.id, name: "Quokka parser", spec: "Parse quokka files" });
  for (let i = 0; i < 25; i++) await api("POST", "/task", { phase_id: phase.id, name: `Wombat ${i}` });
  const page = await pageOn(project.id);
  const searches = [];
  page.on("request", (request) => request.url().includes("/api/v1/internal/search") && searches.push(new URL(request.url()).searchParams));

  await page.locator("body").click({ position: { x: 1, y: 1 } });
  await page.keyboard.press("Alt+Shift+KeyK");
  await page.getByRole("heading", { level: 2, name: "Search", exact: true }).waitFor();
  await page.keyboard.type("a");
  await page.getByText("Type at least 2 characters to search.").waitFor();
  await page.waitForTimeout(400);
  assert.equal(searches.length, 0, "one character sends nothing");

  const box = page.getByPlaceholder("Search specs, phases, tasks, decisions...");
  await box.fill("zzzz");
  await page.getByText('No results found for "zzzz"').waitFor();

  await box.fill("wombat");
  const tasks = page.getByRole("region", { name: "Tasks" });
  await waitUntil(async () => (await tasks.getByRole("listitem").count()) === 20, "the first 20 hits");
  await tasks.getByRole("button", { name: "Load more tasks" }).click();
  await waitUntil(async () => (await tasks.getByRole("listitem").count()) === 25, "all 25 hits");
  await waitUntil(async () => (await tasks.getByRole("button", { name: "Load more tasks" }).count()) === 0, "no more to load");
  const paged = searches.filter((params) => params.get("entity_type") === "task");
  assert.ok(paged.length >= 1);
  assert.equal(paged[0].get("offset"), "20");
  assert.equal(paged[0].get("q"), "wombat");
  const names = await tasks.getByRole("listitem").allInnerTexts();
  assert.equal(new Set(names).size, 25, "every task once");
  await screenshot(page, "planning-search");

  await box.fill("Quokka");
  await tasks.getByRole("button", { name: /Quokka parser/ }).click();
  const editor = page.getByRole("dialog", { name: "Edit Task" });
  await editor.waitFor();
  assert.equal(await editor.getByRole("textbox", { name: "Name", exact: true }).inputValue(), "Quokka parser");
  await page.close();
});
