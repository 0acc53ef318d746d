// The built page in a real headless browser (Debian's chromium through playwright-core) against
// the running application: served from the API's origin, requests with the right headers, the
// content-security policy blocking unlisted hosts, one get_api_base for concurrent first
// callers, API failures with the fixed error text, the page's log lines in the application's
// log, the token leaving the address bar, start-up news reaching every page, the page at
// localhost, and the page-opening file a desktop's browser is handed. The application runs
// with a temporary HOME and XDG data directory.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, writeFileSync, chmodSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { binary, distIndex, existsSync, launchBrowser, logLines, readToken, rmSync, startApp, stopApp, waitFor } from "./support.mjs";

const STORED_PROJECT = "0123456789abcdef0123456789abcdef";

let home;
let origin;
let token;
let browser;

let started;

before(async () => {
  assert.ok(existsSync(binary), `application binary missing: ${binary}`);
  assert.ok(existsSync(distIndex), "ui/dist is not built");
  // A registry that is no database at all: start-up reports it to every page.
  started = await startApp({
    prepare: (appHome) => {
      mkdirSync(join(appHome, ".quorvane"), { recursive: true });
      writeFileSync(join(appHome, ".quorvane", "registry.db"), "x".repeat(8192));
    },
  });
  ({ home, origin } = started);
  token = readToken(home);
  assert.equal(started.token, token, "the printed launch address carries the local token");
  browser = await launchBrowser(home);
});

after(async () => {
  await browser?.close();
  if (started) await stopApp(started);
});

test("the page talks to the application through the bridge and the API", async () => {
  const page = await browser.newPage();
  const requests = [];
  page.on("request", (request) => requests.push({ url: request.url(), method: request.method(), headers: request.headers() }));
  // A stored selection of a project the backend does not know: the page reads it and fails.
  await page.addInitScript((id) => localStorage.setItem("quorvane_project_id", id), STORED_PROJECT);

  const response = await page.goto(`${origin}/#token=${token}`);
  assert.equal(response.status(), 200);
  assert.match(response.headers()["content-security-policy"] ?? "", /connect-src/);
  assert.equal(new URL(page.url()).origin, origin);

  // The stored project is read, the read fails with 404, and the shell drops the selection:
  // the start view shows no project.
  const read = await page.waitForResponse((r) => r.url() === `${origin}/api/v1/internal/project/${STORED_PROJECT}`, { timeout: 15000 });
  assert.equal(read.status(), 404);
  assert.match(await read.text(), /NOT_FOUND/);
  await page.getByText("Welcome to Quorvane").waitFor({ timeout: 15000 });
  await page.waitForFunction(() => localStorage.getItem("quorvane_project_id") === null, null, { timeout: 15000 });

  const api = requests.filter((r) => r.url.startsWith(`${origin}/api/v1/internal/`));
  assert.ok(api.length >= 2, "the page made its API reads");
  const session = await page.evaluate(() => sessionStorage.getItem("quorvane:page-session"));
  assert.match(session ?? "", /^[0-9a-f]{64}$/);
  assert.notEqual(session, token);
  for (const request of api) {
    // The page's session for this run of the application; the token itself never leaves the page.
    assert.equal(request.headers["x-quorvane-page-session"], session, request.url);
    assert.equal(request.headers["x-quorvane-local-token"], undefined, request.url);
    assert.equal(request.headers["content-type"], "application/json", request.url);
    assert.equal(request.headers["authorization"], undefined, request.url);
  }
  // Two reads started together asked the shell for the base address once.
  const baseCalls = requests.filter((r) => r.url === `${origin}/__shell/invoke/get_api_base`);
  assert.equal(baseCalls.length, 1);

  // An unlisted outside host is refused by the content-security policy.
  const blocked = await page.evaluate(
    () =>
      new Promise((resolvePromise) => {
        document.addEventListener("securitypolicyviolation", (event) => resolvePromise(event.blockedURI), { once: true });
        fetch("https://unlisted.example.org/data").catch(() => {});
        setTimeout(() => resolvePromise(null), 5000);
      }),
  );
  assert.match(String(blocked), /unlisted\.example\.org/);

  // The page's log lines reach the application's log under quorvane::frontend.
  const frontend = await waitFor(() => {
    const lines = logLines(home).filter((l) => l.target === "quorvane::frontend");
    const complete = lines.find((l) => l.fields?.js_target === "ui::api" && l.fields?.message === "API call complete");
    const failed = lines.find(
      (l) =>
        l.fields?.js_target === "ui::api" &&
        l.fields?.message === "API call failed" &&
        String(l.fields?.fields).includes(`"path":"/api/v1/internal/project/${STORED_PROJECT}"`),
    );
    const cleared = lines.find((l) => l.fields?.js_target === "ui::app" && l.fields?.message === "stale project cleared");
    return complete && failed && cleared ? { complete, failed, cleared } : null;
  }, "the page's log lines");
  assert.equal(frontend.complete.level, "DEBUG");
  assert.equal(frontend.failed.level, "ERROR");
  assert.match(frontend.failed.fields.fields, /"status":404/);
  // The failure text names the method, the path, the status and the server's error object.
  assert.match(frontend.failed.fields.fields, new RegExp(`"path":"/api/v1/internal/project/${STORED_PROJECT}"`));
  assert.match(frontend.failed.fields.fields, /NOT_FOUND/);
  assert.equal(frontend.cleared.level, "WARN");
  assert.match(frontend.cleared.fields.fields, new RegExp(STORED_PROJECT));
  const all = JSON.stringify(logLines(home));
  assert.ok(!all.includes(token), "the local token never reaches the log");
  await page.close();
});

test("the bridge refuses a page without the token", async () => {
  const answer = await fetch(`${origin}/__shell/invoke/get_api_base`, { method: "POST", body: "{}" });
  assert.equal(answer.status, 401);
});

// Reads the event stream in the page until an event of that name arrives (or 10 s pass).
function firstEvent(page, name, bridgeToken) {
  return page.evaluate(
    async ([wanted, value]) => {
      const controller = new AbortController();
      setTimeout(() => controller.abort(), 10000);
      try {
        const response = await fetch("/__shell/events", { headers: { "X-Quorvane-Local-Token": value }, signal: controller.signal });
        const reader = response.body.getReader();
        const decoder = new TextDecoder();
        let text = "";
        for (;;) {
          const { done, value: chunk } = await reader.read();
          if (done) return null;
          text += decoder.decode(chunk, { stream: true });
          for (const frame of text.split("\n\n")) {
            const data = frame.split("\n").find((line) => line.startsWith("data: "));
            if (!data) continue;
            const message = JSON.parse(data.slice(6));
            if (message.event === wanted) {
              controller.abort();
              return message.payload;
            }
          }
        }
      } catch {
        return null;
      }
    },
    [name, bridgeToken],
  );
}

test("the token leaves the address bar and a reload of the tab keeps working on its session", async () => {
  const page = await browser.newPage();
  await page.goto(`${origin}/#token=${token}`);
  await page.getByText("Welcome to Quorvane").waitFor({ timeout: 15000 });
  assert.equal(page.url(), `${origin}/`);
  assert.ok(!page.url().includes(token));
  const session = await page.evaluate(() => sessionStorage.getItem("quorvane:page-session"));
  assert.match(session ?? "", /^[0-9a-f]{64}$/);

  const commands = [];
  page.on("request", (request) => {
    if (request.url().includes("/__shell/invoke/")) commands.push(request.headers());
  });
  await page.reload();
  await page.getByText("Welcome to Quorvane").waitFor({ timeout: 15000 });
  assert.ok(commands.length > 0, "the reloaded page called the shell");
  assert.ok(commands.every((headers) => headers["x-quorvane-page-session"] === session), "every call of the reloaded page carried its session");
  assert.ok(commands.every((headers) => headers["x-quorvane-local-token"] === undefined), "no call carried the token");

  // A reload (F5, or the window's reload) stays on the screen the user was on: the address names it.
  await page.keyboard.press("Alt+Shift+KeyP");
  await page.getByRole("heading", { level: 1, name: "Projects" }).waitFor();
  assert.equal(page.url(), `${origin}/#panel=projects`);
  await page.reload();
  assert.equal(page.url(), `${origin}/#panel=projects`);
  await page.getByRole("heading", { level: 1, name: "Projects" }).waitFor({ timeout: 15000 });
  await page.getByRole("navigation", { name: "Main" }).getByRole("button", { name: "Dashboard" }).click();
  await page.getByText("Welcome to Quorvane").waitFor();
  assert.equal(page.url(), `${origin}/`);
  await page.close();
});

test("a page opened after start-up, and a second one, still hear of the damaged database", async () => {
  for (const attempt of ["first page", "second page"]) {
    const page = await browser.newPage();
    await page.goto(`${origin}/#token=${token}`);
    const payload = await firstEvent(page, "db-corruption-detected", token);
    assert.ok(payload, `${attempt}: no db-corruption-detected`);
    assert.equal(payload.database, "registry.db", attempt);
    await page.close();
  }
});

test("the page opened at localhost answers the same, at its own origin", async () => {
  const local = origin.replace("127.0.0.1", "localhost");
  const page = await browser.newPage();
  const requests = [];
  const failures = [];
  page.on("request", (request) => requests.push(request.url()));
  page.on("requestfailed", (request) => failures.push(request.url()));
  page.on("console", (message) => {
    if (message.type() === "error" && /CORS|Access-Control/i.test(message.text())) failures.push(message.text());
  });
  const firstApiAnswer = page.waitForResponse((r) => r.url().includes("/api/v1/internal/"), { timeout: 15000 });
  const response = await page.goto(`${local}/#token=${token}`);
  assert.equal(response.status(), 200);
  await page.getByText("Welcome to Quorvane").waitFor({ timeout: 15000 });
  await firstApiAnswer;
  const api = requests.filter((url) => url.includes("/api/v1/internal/"));
  assert.ok(api.length > 0);
  assert.ok(api.every((url) => url.startsWith(`${local}/`)), api.join(" "));
  assert.deepEqual(failures, []);
  await page.close();
});

test("the page's own policy is in force beside the served one, and no other origin frames it", async () => {
  const page = await browser.newPage();
  const response = await page.goto(`${origin}/#token=${token}`);
  assert.match(response.headers()["content-security-policy"] ?? "", /; frame-ancestors 'none'$/);
  const meta = await page.locator('meta[http-equiv="Content-Security-Policy"]').getAttribute("content");
  assert.equal(
    meta,
    "default-src 'self'; script-src 'self'; connect-src 'self' http://localhost:* http://127.0.0.1:* http://ipc.localhost https: ipc:; " +
      "style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:;",
  );
  // The served policy allows any https image; the page's own allows none from outside.
  const blocked = await page.evaluate(
    () =>
      new Promise((resolvePromise) => {
        document.addEventListener("securitypolicyviolation", (event) => resolvePromise(event.violatedDirective), { once: true });
        const image = document.createElement("img");
        image.src = "https://unlisted.example.org/pixel.png";
        document.body.append(image);
        setTimeout(() => resolvePromise(null), 5000);
      }),
  );
  assert.equal(blocked, "img-src");

  // Another origin's page cannot frame it.
  const framer = await browser.newPage();
  let refused = false;
  framer.on("console", (message) => {
    if (/frame-ancestors/.test(message.text())) refused = true;
  });
  await framer.setContent(`<iframe src="${origin}/"></iframe>`);
  await waitFor(() => refused, "the framing refusal");
  await framer.close();
  await page.close();
});

test("on a desktop the browser is handed a private file that leads to the page", async () => {
  const stubs = mkdtempSync(join(tmpdir(), "quorvane-xdg-open-"));
  const copy = join(stubs, "opened.html");
  writeFileSync(join(stubs, "xdg-open"), `#!/bin/sh\ncp "$1" '${copy}'\n`);
  chmodSync(join(stubs, "xdg-open"), 0o700);
  const desktop = await startApp({ env: { DISPLAY: ":99", PATH: `${stubs}:${process.env.PATH}` } });
  try {
    await waitFor(() => existsSync(copy), "xdg-open to be called");
    const page = await browser.newPage();
    await page.goto(`file://${copy}`);
    await page.waitForURL(`${desktop.origin}/`, { timeout: 15000 });
    await page.getByText("Welcome to Quorvane").waitFor({ timeout: 15000 });
    assert.ok(!page.url().includes(desktop.token));
    await page.close();
  } finally {
    await stopApp(desktop);
    rmSync(stubs, { recursive: true, force: true });
  }
});
