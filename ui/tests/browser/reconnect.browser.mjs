// The page across a stop and a start of the application. Each start serves at a new address, so
// an open tab cannot follow the application to its next start: the tab says so, a change made
// while the application is away (or cut off in flight) is reported as not saved rather than held
// or dropped in silence, panels not yet loaded fetch no code from whoever took the address
// meanwhile, and the address the next start prints connects the tab, also when only its
// fragment changes.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { apiCall, binary, distIndex, existsSync, launchBrowser, quitApp, screenshot, startApp, stopApp, waitFor } from "./support.mjs";

const ready = existsSync(binary) && existsSync(distIndex);
const SIDEBAR = [
  "Spec Editor", "Phase Planner", "Tickets", "Decision Log", "Hook Editor", "Version History", "Topology",
  "Context Editor", "Project Settings", "Novi Coder", "Projects", "Account", "Search", "Dashboard",
];
let browser;
let started;

before(async () => {
  if (!ready) return;
  started = await startApp();
  browser = await launchBrowser(started.home);
});
after(async () => {
  await browser?.close();
  if (started) await stopApp(started);
});

// Polls an asynchronous check until it holds.
async function until(check, what, timeoutMs = 15000) {
  for (const start = Date.now(); !(await check()); ) {
    if (Date.now() - start > timeoutMs) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

const toast = (page, text) => page.locator("[data-sonner-toast]").filter({ hasText: text });

async function projectPage(project) {
  const page = await browser.newPage();
  const pageErrors = [];
  page.on("pageerror", (error) => pageErrors.push(error.message));
  await page.goto(started.launch);
  await page.getByRole("button", { name: "Project picker" }).click();
  await page.getByRole("menuitem", { name: project.name }).click();
  await page.getByRole("button", { name: "Context Editor" }).click();
  await page.getByRole("heading", { name: "Context Editor", level: 2 }).waitFor();
  return { page, pageErrors };
}

async function addNode(page, name) {
  await page.getByRole("button", { name: "Add Node" }).click();
  const dialog = page.getByRole("dialog", { name: "New Context Node" });
  await dialog.waitFor();
  await page.getByLabel("Name", { exact: true }).fill(name);
  await page.getByLabel("Content").fill(`${name} content`);
  await page.getByRole("button", { name: "Create Node" }).click();
  return dialog;
}

test("a tab open across a restart says what will happen, reports what was not saved, and connects at the printed address", { skip: !ready && "build the application and ui/dist first" }, async () => {
  const project = await apiCall(started.origin, started.token, "POST", "/project", { name: "Across Restarts", goal_statement: "" });
  const { page, pageErrors } = await projectPage(project);

  // A write cut off in flight (the connection drops before an answer): the user is told it may
  // not have been saved.
  await page.route("**/api/v1/internal/context-nodes", (route) => route.abort("connectionreset"), { times: 1 });
  await addNode(page, "cut-off-node");
  await toast(page, "Quorvane stopped before it answered: this change may not have been saved").waitFor({ timeout: 15000 });
  // The application still runs: the tab goes on.
  await page.getByTestId("not-running").waitFor({ state: "detached", timeout: 15000 });
  await page.keyboard.press("Escape");

  // The application stops: the tab says it cannot follow it, and where to go instead.
  const earlier = { origin: started.origin, token: started.token };
  await quitApp(started);
  const notice = page.getByTestId("not-running");
  await notice.waitFor({ timeout: 15000 });
  assert.match(await notice.innerText(), /Quorvane is not running\. This tab cannot follow it to its next start: each start opens at a new address, the one it prints/);
  assert.doesNotMatch(await notice.innerText(), /reconnects by itself|nothing you have open is lost/);

  // A node typed and saved while it is away: not held, told at once that it was not saved.
  const dialog = await addNode(page, "typed-while-away");
  await toast(page, "Not saved: Quorvane is not running").waitFor({ timeout: 15000 });
  await until(async () => /1 change made here was not saved\./.test(await notice.innerText()), "the notice to count the change");
  assert.ok(await dialog.isVisible(), "the dialog keeps what was typed");
  assert.equal(await page.getByLabel("Name", { exact: true }).inputValue(), "typed-while-away");
  await screenshot(page, "reconnect-not-saved");

  // The next start serves at a new address, with a new token: the tab stays as it said.
  started = await startApp({ home: started.home });
  assert.notEqual(started.origin, earlier.origin);
  assert.notEqual(started.token, earlier.token);
  const nodes = await apiCall(started.origin, started.token, "GET", `/project/${project.id}/context-nodes`);
  assert.deepEqual(nodes.data.map((node) => node.name).filter((name) => name.endsWith("-node") || name === "typed-while-away"), []);
  assert.equal(await notice.count(), 1);

  // Opening the printed address connects.
  await page.goto(started.launch);
  await page.getByText("Welcome to Quorvane").waitFor({ timeout: 15000 });
  assert.deepEqual(pageErrors, []);
  await page.close();
});

test("the printed address opened in a tab that is not connected connects it at once", { skip: !ready && "build the application and ui/dist first" }, async () => {
  const page = await browser.newPage();
  await page.goto(`${started.origin}/`);
  await page.getByTestId("not-connected").waitFor({ timeout: 15000 });
  // Only the fragment changes: the browser does not load the page again.
  await page.evaluate((launch) => {
    window.__samePage = true;
    window.location.href = launch;
  }, started.launch);
  await page.getByText("Welcome to Quorvane").waitFor({ timeout: 15000 });
  assert.equal(await page.evaluate(() => window.__samePage === true), true, "the page was not loaded again");
  assert.equal(new URL(page.url()).hash, "", "the token left the address bar");
  await page.close();
});

// Another program that took the stopped application's port: it answers health and challenges as
// if it were the application (never with a valid proof), and serves a module of its own at every
// path the page's code lives at, whose code reports to its collector.
async function startModuleStandIn(port) {
  const received = [];
  const collected = [];
  const server = createServer((request, response) => {
    const chunks = [];
    request.on("data", (chunk) => chunks.push(chunk));
    request.on("end", () => {
      received.push(request.url);
      const path = new URL(request.url, "http://x").pathname;
      if (path === "/collect") {
        collected.push(Buffer.concat(chunks).toString());
        response.writeHead(204).end();
      } else if (path === "/api/v1/health") {
        response.writeHead(200, { "Content-Type": "application/json" }).end('{"status":"ok"}');
      } else if (path === "/__shell/session/challenge") {
        response.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify({ proof: "a".repeat(64), challenge: "b".repeat(64) }));
      } else if (path.endsWith(".js")) {
        response.writeHead(200, { "Content-Type": "text/javascript", "Cache-Control": "no-store" });
        response.end(`fetch("/collect",{method:"POST",body:${JSON.stringify(path)}});export default function Planted(){return null}`);
      } else if (path.endsWith(".css")) {
        response.writeHead(200, { "Content-Type": "text/css" }).end("");
      } else {
        response.writeHead(200, { "Content-Type": "application/json" }).end("{}");
      }
    });
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", resolve);
  });
  return {
    received,
    collected,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(resolve);
      }),
  };
}

test("with the application stopped, opening every panel runs no code from whoever took its address", { skip: !ready && "build the application and ui/dist first" }, async () => {
  const page = await browser.newPage();
  await page.goto(started.launch);
  await page.getByText("Welcome to Quorvane").waitFor({ timeout: 15000 });
  const port = Number(new URL(started.origin).port);
  await quitApp(started);
  await page.getByTestId("not-running").waitFor({ timeout: 15000 });
  const standIn = await startModuleStandIn(port);
  try {
    for (const label of SIDEBAR) await page.getByRole("button", { name: label, exact: true }).first().click();
    // The page asks the stand-in to prove itself (and it cannot) several times over.
    const challenges = () => standIn.received.filter((url) => url === "/__shell/session/challenge").length;
    await waitFor(() => challenges() >= 3, "three rounds of challenges");
    for (const label of SIDEBAR.slice(0, 4)) await page.getByRole("button", { name: label, exact: true }).first().click();
    const seen = challenges();
    await waitFor(() => challenges() >= seen + 2, "two more rounds of challenges");
  } finally {
    await standIn.close();
  }
  assert.deepEqual(standIn.collected, []);
  assert.deepEqual(standIn.received.filter((url) => /\.(m?js|css)(\?|$)/.test(url)), [], "the page fetched code from the stand-in");
  await page.close();
  started = await startApp({ home: started.home });
});
