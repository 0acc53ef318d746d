// Exhaustion benchmark, run by hand: what the application holds while other programs on the
// machine (no token needed) crowd it, and what it gives back afterwards. Two crowds at once:
// `--readers` connections (1,000 by default) each asking for the page's largest asset without
// compression and never reading the answer, and `--bodies` connections (1,000) each sending a
// 2 MiB body to the open POST /hook/challenge minus its last byte. Meanwhile GET /api/v1/health
// is asked every 100 ms on a fresh connection and the application's resident memory is read
// from /proc every 250 ms; the crowd is held for `--hold` seconds (20), then dropped, and the
// memory is read again `--after` seconds later (60).
//
// Floors: resident memory under 300 MB throughout, every health call answered within 1 s,
// memory back under 100 MB a minute after.
//
//   node bench/exhaustion.mjs [--binary PATH] [--readers N] [--bodies N] [--hold S] [--after S]
//
// The binary defaults to build/quorvane, which serves ui/dist: run `npm run build` in ui/ first.
// Everything lives in a scratch home that goes when the run ends.
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from "node:fs";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { Worker, isMainThread, parentPort, workerData } from "node:worker_threads";

// One GET /api/v1/health on a fresh connection: milliseconds until the answer's status line, or
// Infinity when none came within 10 s.
function healthMs(port) {
  return new Promise((resolvePromise) => {
    const began = performance.now();
    const socket = connect(port, "127.0.0.1");
    let answer = "";
    const done = (ms) => {
      clearTimeout(timer);
      socket.destroy();
      resolvePromise(ms);
    };
    const timer = setTimeout(() => done(Infinity), 10000);
    socket.on("connect", () => socket.write(`GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: close\r\n\r\n`));
    socket.on("data", (chunk) => {
      answer += chunk.toString();
      if (answer.includes("\r\n\r\n")) done(answer.startsWith("HTTP/1.1 200") ? performance.now() - began : Infinity);
    });
    socket.on("error", () => done(Infinity));
  });
}

// The health prober runs on a thread of its own: the crowd's writes keep the main thread busy,
// and its lateness is not the application's.
if (!isMainThread) {
  let watching = true;
  parentPort.on("message", () => (watching = false));
  let slowest = 0;
  let calls = 0;
  while (watching) {
    slowest = Math.max(slowest, await healthMs(workerData.port));
    calls += 1;
    await new Promise((r) => setTimeout(r, 100));
  }
  parentPort.postMessage({ slowest, calls });
  process.exit(0);
}

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 && args[at + 1] ? args[at + 1] : fallback;
};
const binary = resolve(option("--binary", join(root, "build", "quorvane")));
const readers = Number(option("--readers", "1000"));
const bodies = Number(option("--bodies", "1000"));
const holdSeconds = Number(option("--hold", "20"));
const afterSeconds = Number(option("--after", "60"));
const assets = join(root, "ui", "dist", "assets");
if (!existsSync(binary)) throw new Error(`no application at ${binary}: build it first`);
if (!existsSync(assets)) throw new Error("no ui/dist: run npm run build in ui/ first");

// The largest asset as served without compression (the stored .br and .gz copies aside).
const largest = readdirSync(assets)
  .filter((name) => !name.endsWith(".br") && !name.endsWith(".gz"))
  .map((name) => ({ name, size: statSync(join(assets, name)).size }))
  .sort((a, b) => b.size - a.size)[0];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const home = mkdtempSync(join(tmpdir(), "quorvane-exhaustion-bench-"));
let output = "";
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
app.stdout.on("data", (chunk) => (output += chunk.toString()));
app.stderr.on("data", () => {});

function residentMb() {
  try {
    const status = readFileSync(`/proc/${app.pid}/status`, "utf8");
    return Number(status.match(/VmRSS:\s+(\d+) kB/)[1]) / 1024;
  } catch {
    return NaN;
  }
}

const crowd = [];
function slowReader(port) {
  const socket = connect(port, "127.0.0.1");
  socket.on("error", () => {});
  socket.on("connect", () => {
    socket.write(`GET /assets/${largest.name} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`);
    socket.pause();
  });
  crowd.push(socket);
}
const body = Buffer.alloc(2 * 1024 * 1024 - 1, 0x20);
function stalledBody(port) {
  const socket = connect(port, "127.0.0.1");
  socket.on("error", () => {});
  socket.on("connect", () => {
    socket.write(
      `POST /hook/challenge HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nContent-Type: application/json\r\nContent-Length: ${body.length + 1}\r\n\r\n`,
    );
    socket.write(body);
    socket.pause();
  });
  crowd.push(socket);
}

try {
  let port;
  for (let waited = 0; !port && waited < 60000; waited += 50) {
    port = Number(output.match(/API listening on http:\/\/127\.0\.0\.1:(\d+)/)?.[1]) || undefined;
    if (!port) await sleep(50);
  }
  if (!port) throw new Error(`no "API listening" line:\n${output}`);
  await sleep(1000);
  const idle = residentMb();

  let peak = idle;
  let watching = true;
  const watcher = (async () => {
    while (watching) {
      peak = Math.max(peak, residentMb());
      await sleep(250);
    }
  })();
  const worker = new Worker(fileURLToPath(import.meta.url), { workerData: { port } });
  const probed = new Promise((r) => worker.once("message", r));

  for (let i = 0; i < Math.max(readers, bodies); i += 1) {
    if (i < readers) slowReader(port);
    if (i < bodies) stalledBody(port);
    if (i % 50 === 49) await sleep(10);
  }
  await sleep(holdSeconds * 1000);
  for (const socket of crowd) socket.destroy();
  await sleep(2000);
  watching = false;
  worker.postMessage("stop");
  const [{ slowest: slowestHealth, calls: healthCalls }] = await Promise.all([probed, watcher]);
  const dropped = residentMb();
  await sleep(afterSeconds * 1000);
  const after = residentMb();

  const row = (what, value, floor, unit) =>
    console.log(`${what.padEnd(44)} ${value.toFixed(1).padStart(8)} ${unit}   floor ${floor} ${unit}   ${value < floor ? "ok" : "OVER"}`);
  console.log(`largest asset: ${largest.name} (${(largest.size / 1048576).toFixed(2)} MiB); ${readers} slow readers, ${bodies} stalled 2 MiB bodies, held ${holdSeconds} s`);
  console.log(`resident memory idle before: ${idle.toFixed(1)} MB; just after the crowd left: ${dropped.toFixed(1)} MB`);
  row("peak resident memory", peak, 300, "MB");
  row(`slowest of ${healthCalls} health calls`, slowestHealth, 1000, "ms");
  row(`resident memory ${afterSeconds} s after`, after, 100, "MB");
} finally {
  for (const socket of crowd) socket.destroy();
  app.kill("SIGTERM");
  await new Promise((r) => app.once("exit", r));
  rmSync(home, { recursive: true, force: true });
}
