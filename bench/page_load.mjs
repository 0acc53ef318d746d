// Page load benchmark, run by hand: Debian's chromium (headless) loads the application's page
// cold (an empty browser cache) and warm (a reload with the cache filled), against a floor: a
// static page holding the same text as the page's first screen, served from loopback by a
// plain Node.js server in the same run. Figures per load: first contentful paint (the browser's
// Performance API), the time until the interface's first screen is there (the sidebar and the
// dashboard's text), and what went over the network for the page's own files (the API's
// answers are data, not page). Targets: first contentful paint within 2x of the floor, and a
// warm reload transferring only index.html.
//
//   node bench/page_load.mjs [--runs N] [--binary PATH]
//
// The binary defaults to build/quorvane, which serves ui/dist: run `npm run build` in ui/ first.
// Everything lives in a scratch home that goes when the run ends.
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, existsSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { tmpdir, loadavg } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const require = createRequire(join(root, "ui", "package.json"));
const { chromium } = require("playwright-core");

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 && args[at + 1] ? args[at + 1] : fallback;
};
const runs = Number(option("--runs", "5"));
const binary = resolve(option("--binary", join(root, "build", "quorvane")));
if (!existsSync(binary)) throw new Error(`no application at ${binary}: build it first`);
if (!existsSync(join(root, "ui", "dist", "index.html"))) throw new Error("no ui/dist: run npm run build in ui/ first");

function waitFor(check, what, timeoutMs = 30000) {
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

const home = mkdtempSync(join(tmpdir(), "quorvane-page-bench-"));
const output = [];
const app = spawn(binary, ["--no-browser"], {
  env: {
    PATH: process.env.PATH,
    HOME: home,
    XDG_DATA_HOME: join(home, "xdg-data"),
    XDG_CONFIG_HOME: join(home, "xdg-config"),
    XDG_RUNTIME_DIR: home,
    NO_COLOR: "1",
  },
  stdio: ["ignore", "pipe", "pipe"],
});
app.stdout.on("data", (chunk) => output.push(chunk.toString()));
app.stderr.on("data", (chunk) => output.push(chunk.toString()));

let floorServer;
let browser;
try {
  const line = await waitFor(() => output.join("").match(/Open Quorvane at (http:\/\/127\.0\.0\.1:\d+)\/#token=([0-9a-f]{64})/), "the launch address");
  const origin = line[1];
  const launch = `${origin}/#token=${line[2]}`;

  const browserHome = join(home, "browser");
  mkdirSync(browserHome, { recursive: true });
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu"],
    env: { ...process.env, HOME: browserHome, XDG_CONFIG_HOME: join(browserHome, ".config"), XDG_CACHE_HOME: join(browserHome, ".cache") },
  });

  // The first screen's text, for the floor page.
  const probe = await browser.newContext();
  const probePage = await probe.newPage();
  await probePage.goto(launch);
  await probePage.locator("nav[aria-label=Main]").waitFor();
  await probePage.getByText("No project selected").first().waitFor();
  const text = await probePage.locator("body").innerText();
  await probe.close();

  const escape = (value) => value.replace(/[&<>]/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;" })[c]);
  const floorHtml = `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Quorvane</title></head><body><pre style="font-family:system-ui,sans-serif">${escape(text)}</pre></body></html>`;
  floorServer = createServer((request, response) => {
    response.writeHead(200, { "Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-cache" });
    response.end(floorHtml);
  });
  await new Promise((r) => floorServer.listen(0, "127.0.0.1", r));
  const floorUrl = `http://127.0.0.1:${floorServer.address().port}/`;

  // One load measured: FCP, the first screen, and the page's own files that came over the network.
  async function measure(page, ready) {
    await ready(page);
    return page.evaluate(() => {
      const fcp = performance.getEntriesByName("first-contentful-paint")[0]?.startTime ?? NaN;
      const nav = performance.getEntriesByType("navigation")[0];
      const files = [nav, ...performance.getEntriesByType("resource")]
        .filter((entry) => {
          const path = new URL(entry.name).pathname;
          return !path.startsWith("/api/") && !path.startsWith("/__shell/");
        })
        .map((entry) => ({ path: new URL(entry.name).pathname, transferred: entry.transferSize, body: entry.encodedBodySize }));
      return { fcp, ready: performance.now(), files };
    });
  }
  const appReady = async (page) => {
    await page.locator("nav[aria-label=Main]").waitFor();
    await page.getByText("No project selected").first().waitFor();
  };
  const floorReady = async (page) => {
    await page.locator("pre").waitFor();
  };

  const results = { app: { cold: [], warm: [] }, floor: { cold: [], warm: [] } };
  for (let run = 0; run < runs; run += 1) {
    for (const [kind, url, ready] of [
      ["floor", floorUrl, floorReady],
      ["app", launch, appReady],
    ]) {
      const context = await browser.newContext();
      const page = await context.newPage();
      await page.goto(url);
      results[kind].cold.push(await measure(page, ready));
      await page.reload();
      results[kind].warm.push(await measure(page, ready));
      await context.close();
    }
  }

  const median = (values) => {
    const sorted = [...values].sort((a, b) => a - b);
    return sorted[Math.floor(sorted.length / 2)];
  };
  const kib = (bytes) => `${(bytes / 1024).toFixed(1)} KiB`;
  console.log(`page load, ${runs} runs each, median (load average ${loadavg().map((v) => v.toFixed(1)).join(" ")})`);
  for (const kind of ["floor", "app"]) {
    for (const phase of ["cold", "warm"]) {
      const loads = results[kind][phase];
      const fcp = median(loads.map((l) => l.fcp));
      const ready = median(loads.map((l) => l.ready));
      const transferred = median(loads.map((l) => l.files.reduce((sum, f) => sum + f.transferred, 0)));
      const overNetwork = loads[loads.length - 1].files.filter((f) => f.transferred > 0).map((f) => f.path);
      console.log(
        `${kind.padEnd(5)} ${phase}: first contentful paint ${fcp.toFixed(0)} ms, first screen ${ready.toFixed(0)} ms, ` +
          `page files over the network ${kib(transferred)} (${overNetwork.length}: ${overNetwork.join(" ")})`,
      );
    }
  }
  for (const phase of ["cold", "warm"]) {
    const ratio = median(results.app[phase].map((l) => l.fcp)) / median(results.floor[phase].map((l) => l.fcp));
    console.log(`first contentful paint ${phase}: ${ratio.toFixed(2)}x the floor (target: within 2x)`);
  }
  const warmFiles = results.app.warm.map((l) => l.files.filter((f) => f.transferred > 0).map((f) => f.path));
  const onlyIndex = warmFiles.every((paths) => paths.length === 1 && paths[0] === "/");
  console.log(`warm reload transfers only index.html: ${onlyIndex ? "yes" : `no (${JSON.stringify(warmFiles[0])})`}`);
} finally {
  await browser?.close();
  floorServer?.close();
  if (app.exitCode === null) {
    const exited = new Promise((r) => app.once("exit", r));
    app.kill("SIGTERM");
    await exited;
  }
  rmSync(home, { recursive: true, force: true });
}
