// The topology view in a real browser against the running application, reached through a
// small loopback relay that stands in for the desktop window: it keeps one page address while
// the application behind it restarts (at a new port, with a new token, which the window learns
// as it would from the launch). Rebuild, filters, "Show imports", search, node details, and the
// live stream that reconnects after the restart and takes the next delta.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createHash, createHmac } from "node:crypto";
import { createServer, request as httpRequest } from "node:http";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { binary, distIndex, existsSync, launchBrowser, screenshot, startApp, stopApp, waitFor, apiCall } from "./support.mjs";

let started;
let browser;
let relay;
let target; // the application's origin the relay forwards to
let pageToken; // the token of the address the page was opened at
const streamsOpened = []; // the targets that received a topology stream request
let projectId;
let repo;

const proof = (key, label, origin, value) => createHmac("sha256", key).update(`${label}\n${origin}\n${value}`).digest("hex");
const sha256 = (text) => createHash("sha256").update(text).digest("hex");
const sessionsByDigest = new Map();

async function upstreamPost(path, body) {
  const response = await fetch(`${target}${path}`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
  return { status: response.status, body: await response.json().catch(() => null) };
}

// The page proves itself to, and asks proofs of, the origin it was opened at: the relay, which
// holds the tokens as the window that opened the page would, answers for its own origin with the
// page's token and makes the application's hand-shake for the application's origin with the
// running application's token.
async function relaySession(incoming, outgoing) {
  const chunks = [];
  for await (const chunk of incoming) chunks.push(chunk);
  const asked = JSON.parse(Buffer.concat(chunks).toString() || "{}");
  const origin = `http://127.0.0.1:${relay.address().port}`;
  const upstreamOrigin = new URL(target).origin;
  const nonce = "0".repeat(64);
  let answer;
  if (incoming.url === "/__shell/session/challenge" && asked.session) {
    const session = sessionsByDigest.get(asked.session);
    const known = session ? await upstreamPost(incoming.url, { nonce, session: asked.session }) : { status: 401, body: {} };
    answer = known.status === 200 ? { status: 200, body: { proof: proof(session, "quorvane-page-session", origin, asked.nonce) } } : known;
  } else if (incoming.url === "/__shell/session/challenge") {
    const issued = await upstreamPost(incoming.url, { nonce });
    answer = { status: 200, body: { proof: proof(pageToken, "quorvane-page-server", origin, asked.nonce), challenge: issued.body.challenge } };
  } else {
    const ownProof = proof(started.token, "quorvane-page-client", upstreamOrigin, asked.challenge);
    answer = await upstreamPost(incoming.url, { challenge: asked.challenge, proof: ownProof });
    if (answer.status === 200) sessionsByDigest.set(sha256(answer.body.session), answer.body.session);
  }
  outgoing.writeHead(answer.status, { "Content-Type": "application/json" });
  outgoing.end(JSON.stringify(answer.body));
}

function relayRequest(incoming, outgoing) {
  const upstream = new URL(target);
  if (incoming.url === "/__shell/session/challenge" || incoming.url === "/__shell/session") {
    relaySession(incoming, outgoing).catch(() => outgoing.writeHead(502).end());
    return;
  }
  if (incoming.method === "POST" && incoming.url === "/__shell/invoke/get_api_base") {
    // The page keeps talking to the address it was opened at.
    outgoing.writeHead(200, { "Content-Type": "application/json" });
    outgoing.end(JSON.stringify(`http://127.0.0.1:${relay.address().port}`));
    incoming.resume();
    return;
  }
  if (incoming.url.includes("/topology/events")) streamsOpened.push(target);
  const headers = { ...incoming.headers, host: upstream.host };
  if (headers.origin) headers.origin = target;
  if (headers.referer) delete headers.referer;
  const forward = httpRequest({ host: upstream.hostname, port: upstream.port, path: incoming.url, method: incoming.method, headers }, (answer) => {
    outgoing.writeHead(answer.statusCode, answer.headers);
    answer.pipe(outgoing);
    // A connection the application drops is dropped towards the page too, as a direct one would be.
    answer.on("close", () => {
      if (!outgoing.writableEnded) outgoing.destroy();
    });
  });
  forward.on("error", () => {
    if (!outgoing.headersSent) outgoing.writeHead(502);
    outgoing.end();
  });
  incoming.pipe(forward);
}

const api = (method, path, body) => apiCall(target, started.token, method, path, body);

// Stops the application and starts it again on the same home (at a new address, with a new token).
async function restartApp() {
  const exited = new Promise((resolve) => started.child.once("exit", resolve));
  started.child.kill("SIGTERM");
  await exited;
  const output = [];
  const child = spawn(binary, [], { env: started.env, stdio: ["ignore", "pipe", "pipe"] });
  child.stdout.on("data", (chunk) => output.push(chunk.toString()));
  child.stderr.on("data", (chunk) => output.push(chunk.toString()));
  const line = await waitFor(() => output.join("").match(/Open Quorvane at (http:\/\/127\.0\.0\.1:\d+)\/#token=([0-9a-f]{64})/), "the restarted application");
  started.child = child;
  started.origin = line[1];
  started.token = line[2];
  target = line[1];
}

before(async () => {
  assert.ok(existsSync(binary), `application binary missing: ${binary}`);
  assert.ok(existsSync(distIndex), "ui/dist is not built");
  started = await startApp();
  // The same environment startApp used, for the restart.
  started.env = {
    PATH: process.env.PATH,
    HOME: started.home,
    XDG_DATA_HOME: join(started.home, "xdg-data"),
    XDG_CONFIG_HOME: join(started.home, "xdg-config"),
    XDG_RUNTIME_DIR: started.home,
    SPDLOG_LEVEL: "info,quorvane::frontend=debug",
    NO_COLOR: "1",
  };
  target = started.origin;
  pageToken = started.token;
  relay = createServer(relayRequest);
  await new Promise((resolve) => relay.listen(0, "127.0.0.1", resolve));
  repo = join(started.home, "web");
  mkdirSync(join(repo, "src"), { recursive: true });
  writeFileSync(join(repo, "package.json"), '{"name":"web"}');
  writeFileSync(join(repo, "src", "main.ts"), "import { cart } from './cart';\ncart();\n");
  writeFileSync(join(repo, "src", "cart.ts"), "import { api } from './api';\nexport function cart() { return api(); }\n");
  writeFileSync(join(repo, "src", "api.ts"), "export function api() { return 1; }\n");
  const project = await api("POST", "/project", { name: "Mapped", goal_statement: "See the code" });
  projectId = project.id;
  await api("POST", "/import/connect", { project_id: projectId, path: repo });
  browser = await launchBrowser(started.home);
});

after(async () => {
  await browser?.close();
  relay?.closeAllConnections?.();
  await new Promise((resolve) => (relay ? relay.close(resolve) : resolve()));
  if (started) await stopApp(started);
});

test("topology: rebuild, filters, search, details, and live updates across a restart", async () => {
  const page = await browser.newPage();
  await page.addInitScript((id) => localStorage.setItem("quorvane_project_id", id), projectId);
  await page.goto(`http://127.0.0.1:${relay.address().port}/#token=${pageToken}`);
  await page.getByRole("button", { name: "Topology" }).click();
  await page.getByText("No topology yet. Run an import first, or click Rebuild to derive topology from the repository.").waitFor();

  await page.getByRole("button", { name: "Rebuild" }).click();
  await page.getByText("Topology rebuild queued").waitFor();
  // Only TypeScript modules were found: with nothing else to show, the graph opens with its
  // import kinds shown; hiding them leaves nothing.
  const chip = page.getByRole("button", { name: /^TS Module/ });
  await chip.waitFor();
  assert.equal(await chip.getAttribute("aria-pressed"), "true");
  await page.getByRole("button", { name: "Hide imports" }).click();
  await page.getByText("No nodes match the current filters.").waitFor();
  assert.equal(await chip.getAttribute("aria-pressed"), "false");
  await page.getByRole("button", { name: "Show imports" }).click();
  await page.getByRole("button", { name: "Hide imports" }).waitFor();
  assert.equal(await chip.getAttribute("aria-pressed"), "true");
  const canvas = page.getByTestId("topology-canvas");
  await canvas.getByText("src/main.ts", { exact: true }).waitFor();
  await canvas.getByText("src/cart.ts", { exact: true }).waitFor();

  // The search looks at names: "cart" keeps the cart file and leaves out the file that imports it.
  await page.getByPlaceholder("Search nodes…").fill("cart");
  await canvas.getByText("src/cart.ts", { exact: true }).waitFor();
  await canvas.getByText("src/main.ts", { exact: true }).waitFor({ state: "detached" });
  await page.getByPlaceholder("Search nodes…").fill("");
  await canvas.getByText("src/main.ts", { exact: true }).waitFor();

  await canvas.getByText("src/cart.ts", { exact: true }).click();
  const details = page.getByRole("complementary", { name: "Node Details" });
  // Imports end at the files they name: main.ts imports the cart, the cart imports api.ts.
  await details.getByText("1 inbound").waitFor();
  await details.getByText("1 outbound").waitFor();
  await details.getByText(/^→ [0-9a-f]{32} \(imports\)$/).waitFor();
  await screenshot(page, "operations-topology");
  await details.getByRole("button", { name: "Close" }).click();

  // A restart of the application: the view's stream comes back by itself and the next
  // derivation's delta redraws the graph without a reload.
  const before = { target, token: started.token };
  const opened = streamsOpened.length;
  await restartApp();
  assert.notEqual(target, before.target, "each start serves at a new port");
  assert.notEqual(started.token, before.token, "each start makes a new token");
  await waitFor(() => streamsOpened.length > opened, "the view's stream reconnecting to the restarted application", 20000);
  writeFileSync(join(repo, "src", "checkout.ts"), "import { cart } from './cart';\nexport const checkout = cart;\n");
  await api("POST", `/project/${projectId}/topology/rebuild`);
  await canvas.getByText("src/checkout.ts", { exact: true }).waitFor({ timeout: 20000 });
  await page.close();
});

test("topology: 5,000 nodes draw the most connected ones with a notice, and search reaches the rest", async () => {
  const nodes = Array.from({ length: 5000 }, (_, i) => ({ id: `n${String(i).padStart(5, "0")}`, kind: "ui_module", name: `screen-${i}.tsx`, qualifier: null, source_file: `ui/screen-${i}.tsx`, source_line: 1 }));
  const edges = nodes.slice(1).map((node, i) => ({ id: `e${i}`, source_id: nodes[i % 50].id, target_id: node.id, relation: "imports", extractor: "ts_import" }));
  const page = await browser.newPage();
  await page.route(`**/api/v1/internal/project/${projectId}/topology`, (route) =>
    route.fulfill({ json: { data: { nodes, edges }, last_run: null } }),
  );
  await page.addInitScript((id) => localStorage.setItem("quorvane_project_id", id), projectId);
  await page.goto(`http://127.0.0.1:${relay.address().port}/#token=${pageToken}`);
  await page.getByRole("button", { name: "Topology" }).click();
  await page.getByText("Showing the 400 most connected of 5,000 nodes. Narrow the filters or search to see the rest.").waitFor({ timeout: 30000 });
  const canvas = page.getByTestId("topology-canvas");
  // The canvas holds at most the cap; a leaf far down the list is reached by searching for it.
  await canvas.locator(".react-flow__node").first().waitFor();
  assert.ok((await canvas.locator(".react-flow__node").count()) <= 400);
  await page.getByPlaceholder("Search nodes…").fill("screen-4999.tsx");
  await canvas.getByText("screen-4999.tsx", { exact: true }).waitFor();
  assert.equal(await page.getByRole("status").filter({ hasText: "most connected" }).count(), 0);
  await page.close();
});
