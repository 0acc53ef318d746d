// The built page in a real headless browser (Debian's chromium through playwright-core) against
// the running application: served from the API's origin, requests with the right headers, the
// content-security policy blocking unlisted hosts, one get_api_base for concurrent first
// callers, API failures with the fixed error text, and the page's log lines in the
// application's log. The application runs with a temporary HOME and XDG data directory.
//   QUORVANE_BIN: the application binary (default ../build/quorvane)
//   CHROMIUM: the browser (default /usr/bin/chromium)
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, readdirSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
const binary = process.env.QUORVANE_BIN ?? resolve(here, "../../../build/quorvane");
const browserPath = process.env.CHROMIUM ?? "/usr/bin/chromium";
const STORED_PROJECT = "0123456789abcdef0123456789abcdef";

let app;
let home;
let origin;
let token;
let browser;
const appOutput = [];

function waitFor(check, what, timeoutMs = 15000) {
  const start = Date.now();
  return new Promise((resolvePromise, reject) => {
    const poll = () => {
      const value = check();
      if (value) return resolvePromise(value);
      if (Date.now() - start > timeoutMs) return reject(new Error(`timed out waiting for ${what}`));
      setTimeout(poll, 50);
    };
    poll();
  });
}

function logLines() {
  const folder = join(home, "xdg-data", "quorvane", "logs");
  if (!existsSync(folder)) return [];
  return readdirSync(folder)
    .filter((name) => name.startsWith("quorvane.log"))
    .flatMap((name) => readFileSync(join(folder, name), "utf8").split("\n"))
    .filter((line) => line.trim())
    .map((line) => {
      try {
        return JSON.parse(line);
      } catch {
        return null;
      }
    })
    .filter(Boolean);
}

before(async () => {
  assert.ok(existsSync(binary), `application binary missing: ${binary}`);
  assert.ok(existsSync(resolve(here, "../../dist/index.html")), "ui/dist is not built");
  home = mkdtempSync(join(tmpdir(), "quorvane-ui-"));
  const env = {
    PATH: process.env.PATH,
    HOME: home,
    XDG_DATA_HOME: join(home, "xdg-data"),
    XDG_CONFIG_HOME: join(home, "xdg-config"),
    XDG_RUNTIME_DIR: home,
    SPDLOG_LEVEL: "info,quorvane::frontend=debug",
    NO_COLOR: "1",
  };
  app = spawn(binary, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  app.stdout.on("data", (chunk) => appOutput.push(chunk.toString()));
  app.stderr.on("data", (chunk) => appOutput.push(chunk.toString()));
  const line = await waitFor(() => appOutput.join("").match(/API listening on (http:\/\/127\.0\.0\.1:\d+)/), "the API");
  origin = line[1];
  token = readFileSync(join(home, ".quorvane", "local-api.token"), "utf8").trim();
  // The browser keeps its own files (crash reports, caches, runtime sockets) in the temporary
  // home too, never in the user's.
  const browserHome = join(home, "browser");
  mkdirSync(browserHome);
  browser = await chromium.launch({
    executablePath: browserPath,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu"],
    env: {
      ...process.env,
      HOME: browserHome,
      XDG_CONFIG_HOME: join(browserHome, ".config"),
      XDG_CACHE_HOME: join(browserHome, ".cache"),
      XDG_DATA_HOME: join(browserHome, ".local", "share"),
      XDG_RUNTIME_DIR: home,
    },
  });
});

after(async () => {
  await browser?.close();
  if (app && app.exitCode === null) {
    const exited = new Promise((r) => app.once("exit", r));
    app.kill("SIGTERM");
    await exited;
  }
  if (home) rmSync(home, { recursive: true, force: true });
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

  // The failure text names the method, the path, the status and the server's error object.
  const alert = page.getByRole("alert").filter({ hasText: STORED_PROJECT });
  await alert.waitFor({ timeout: 15000 });
  const text = await alert.innerText();
  assert.match(text, new RegExp(`API GET /api/v1/internal/project/${STORED_PROJECT}: 404 .*NOT_FOUND`));
  await page.getByText("No projects yet").waitFor({ timeout: 15000 });

  const api = requests.filter((r) => r.url.startsWith(`${origin}/api/v1/internal/`));
  assert.ok(api.length >= 2, "the page made its API reads");
  for (const request of api) {
    assert.equal(request.headers["x-quorvane-local-token"], token, request.url);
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
    const lines = logLines().filter((l) => l.target === "quorvane::frontend");
    const complete = lines.find((l) => l.fields?.js_target === "ui::api" && l.fields?.message === "API call complete");
    const failed = lines.find((l) => l.fields?.js_target === "ui::api" && l.fields?.message === "API call failed");
    return complete && failed ? { complete, failed } : null;
  }, "the page's log lines");
  assert.equal(frontend.complete.level, "DEBUG");
  assert.equal(frontend.failed.level, "ERROR");
  assert.match(frontend.failed.fields.fields, /"status":404/);
  const all = JSON.stringify(logLines());
  assert.ok(!all.includes(token), "the local token never reaches the log");
  await page.close();
});

test("the bridge refuses a page without the token", async () => {
  const answer = await fetch(`${origin}/__shell/invoke/get_api_base`, { method: "POST", body: "{}" });
  assert.equal(answer.status, 401);
});
