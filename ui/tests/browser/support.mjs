// What the browser tests share: the application started on a temporary home, the browser
// started with its own files in that home, polling, and the application's log lines.
//   QUORVANE_BIN: the application binary (default ../build/quorvane)
//   CHROMIUM: the whole browser, for the test on a virtual display (default /usr/bin/chromium)
//   CHROMIUM_HEADLESS: the browser of every other test (default /usr/bin/chromium-headless-shell,
//     Chromium's headless shell: the same engine at a fraction of the processor time per page,
//     as the whole browser keeps drawing its own hidden interface; the whole browser where the
//     shell is not installed)
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, readdirSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
export const binary = process.env.QUORVANE_BIN ?? resolve(here, "../../../build/quorvane");
export const browserPath = process.env.CHROMIUM ?? "/usr/bin/chromium";
const headlessShell = "/usr/bin/chromium-headless-shell";
export const headlessBrowserPath =
  process.env.CHROMIUM_HEADLESS ?? (existsSync(headlessShell) ? headlessShell : browserPath);
export const distIndex = resolve(here, "../../dist/index.html");
// Screenshots the tests save as artefacts.
export const screenshotDir = resolve(here, "../../test-results/screenshots");

export function waitFor(check, what, timeoutMs = 15000) {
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

// Waits until the page's focus is on an element whose text (or label) begins with `text`; fails
// naming where the focus is instead ("body" when it fell out of every element).
export async function waitForFocus(page, text, what) {
  const focused = () =>
    page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body) return "body";
      return `${el.tagName.toLowerCase()} "${(el.getAttribute("aria-label") ?? el.textContent ?? "").trim().slice(0, 60)}"`;
    });
  try {
    await page.waitForFunction(
      (want) => {
        const el = document.activeElement;
        if (!el || el === document.body) return false;
        return (el.getAttribute("aria-label") ?? el.textContent ?? "").trim().startsWith(want);
      },
      text,
      { timeout: 15000 },
    );
  } catch {
    throw new Error(`${what}: the focus is on ${await focused()}, not on "${text}"`);
  }
}

export function logLines(home) {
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

// Starts the application with a fresh temporary home (or the `home` of an earlier start);
// `prepare(home)` runs first. Resolves once it printed its launch address.
export async function startApp({ env: extraEnv = {}, prepare, home } = {}) {
  const appHome = home ?? mkdtempSync(join(tmpdir(), "quorvane-ui-"));
  prepare?.(appHome);
  const env = {
    PATH: process.env.PATH,
    HOME: appHome,
    XDG_DATA_HOME: join(appHome, "xdg-data"),
    XDG_CONFIG_HOME: join(appHome, "xdg-config"),
    XDG_RUNTIME_DIR: appHome,
    SPDLOG_LEVEL: "info,quorvane::frontend=debug",
    NO_COLOR: "1",
    ...extraEnv,
  };
  const output = [];
  const child = spawn(binary, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  child.stdout.on("data", (chunk) => output.push(chunk.toString()));
  child.stderr.on("data", (chunk) => output.push(chunk.toString()));
  const line = await waitFor(() => output.join("").match(/Open Quorvane at (http:\/\/127\.0\.0\.1:\d+)\/#token=([0-9a-f]{64})/), "the launch address");
  return { child, home: appHome, output, origin: line[1], launch: line[0].slice("Open Quorvane at ".length), token: line[2] };
}

// Stops the application as its Quit does; its home stays for another start.
export async function quitApp(started) {
  if (started.child.exitCode === null) {
    const exited = new Promise((r) => started.child.once("exit", r));
    started.child.kill("SIGTERM");
    await exited;
  }
}

export async function stopApp(started) {
  await quitApp(started);
  rmSync(started.home, { recursive: true, force: true });
}

// The browser's own environment: its files (crash reports, caches, runtime sockets, and the
// temporary files it makes in TMPDIR, such as /tmp/.org.chromium.Chromium.*) stay in the
// application's temporary home, removed with it, never in the user's home or the shared /tmp.
export function browserEnv(home, extra = {}) {
  const browserHome = join(home, "browser");
  const browserTmp = join(browserHome, "tmp");
  mkdirSync(browserTmp, { recursive: true });
  return {
    ...process.env,
    HOME: browserHome,
    TMPDIR: browserTmp,
    XDG_CONFIG_HOME: join(browserHome, ".config"),
    XDG_CACHE_HOME: join(browserHome, ".cache"),
    XDG_DATA_HOME: join(browserHome, ".local", "share"),
    XDG_RUNTIME_DIR: home,
    ...extra,
  };
}

// A headless browser with the environment above.
export async function launchBrowser(home) {
  return chromium.launch({
    executablePath: headlessBrowserPath,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu"],
    env: browserEnv(home),
  });
}

// The page of a started application, past the token hand-over.
export async function openPage(browser, started) {
  const page = await browser.newPage();
  await page.goto(`${started.origin}/#token=${started.token}`);
  return page;
}

export async function screenshot(page, name) {
  mkdirSync(screenshotDir, { recursive: true });
  await page.screenshot({ path: join(screenshotDir, `${name}.png`), fullPage: true });
}

// One call of the application's local API, as the page makes it; the answer's JSON (null when
// empty), or an error naming the method, path, status and body.
export async function apiCall(origin, token, method, path, body) {
  const response = await fetch(`${origin}/api/v1/internal${path}`, {
    method,
    headers: { "Content-Type": "application/json", "X-Quorvane-Local-Token": token },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  if (!response.ok) throw new Error(`${method} ${path}: ${response.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

export function readToken(home) {
  return readFileSync(join(home, ".quorvane", "local-api.token"), "utf8").trim();
}

export { existsSync, rmSync };
