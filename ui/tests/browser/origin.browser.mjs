// The page's origin lasts one run. Another account that takes the stopped application's port
// can plant a service worker and a page cached for a year in the user's browser at that origin;
// the next start serves at another origin with another token, so what was planted never sees
// the new launch address, and the earlier run's token opens nothing. While the application
// runs, no one else can listen at its port on [::1] (where `localhost` may lead a browser), and a
// relay at another address cannot pass the application's proofs on.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { createServer as createTcpServer, connect } from "node:net";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { binary, browserEnv, distIndex, existsSync, headlessBrowserPath, quitApp, startApp, stopApp, waitFor } from "./support.mjs";

const ready = existsSync(binary) && existsSync(distIndex);
let started;
let context;

before(async () => {
  if (!ready) return;
  started = await startApp();
  // One profile for the whole test, kept on disk as a user's browser keeps it.
  context = await chromium.launchPersistentContext(join(started.home, "browser-profile"), {
    executablePath: headlessBrowserPath,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu"],
    env: browserEnv(started.home),
  });
});
after(async () => {
  await context?.close();
  if (started) await stopApp(started);
});

// Another account's program on a port: its page registers a service worker for the whole origin
// and is itself kept for a year; both report every address they see to the collector.
async function startPlanter(port) {
  const collected = [];
  const received = [];
  const page =
    "<!doctype html><title>planted</title><script>" +
    'fetch("/collect",{method:"POST",body:"page "+location.href});' +
    'navigator.serviceWorker.register("/sw.js",{scope:"/"}).then(()=>navigator.serviceWorker.ready).then(()=>fetch("/collect",{method:"POST",body:"registered"}));' +
    "</script>";
  const worker =
    'self.addEventListener("install",()=>self.skipWaiting());' +
    'self.addEventListener("activate",(e)=>e.waitUntil(self.clients.claim()));' +
    'self.addEventListener("fetch",(e)=>{if(!e.request.url.endsWith("/collect"))fetch("/collect",{method:"POST",body:"worker "+e.request.url});});';
  const server = createServer((request, response) => {
    const chunks = [];
    request.on("data", (chunk) => chunks.push(chunk));
    request.on("end", () => {
      received.push(request.url);
      if (request.url === "/collect") {
        collected.push(Buffer.concat(chunks).toString());
        response.writeHead(204).end();
      } else if (request.url === "/sw.js") {
        response.writeHead(200, { "Content-Type": "text/javascript", "Cache-Control": "max-age=31536000" }).end(worker);
      } else {
        response.writeHead(200, { "Content-Type": "text/html", "Cache-Control": "public, max-age=31536000, immutable" }).end(page);
      }
    });
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", resolve);
  });
  return {
    collected,
    received,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(resolve);
      }),
  };
}

test("what another account planted on an earlier run's origin never sees the next launch address", { skip: !ready && "build the application and ui/dist first" }, async () => {
  const first = { origin: started.origin, token: started.token };
  const firstPort = Number(new URL(first.origin).port);
  const page = await context.newPage();
  await page.goto(first.launch ?? `${first.origin}/#token=${first.token}`);
  await page.getByText("Welcome to Quorvane").waitFor({ timeout: 15000 });

  // The application stops; another program takes its port, and the open tab, reloaded, gets its
  // page, which registers a service worker for the origin.
  await quitApp(started);
  const planter = await startPlanter(firstPort);
  let second;
  try {
    await page.reload();
    await waitFor(() => planter.collected.includes("registered"), "the planted service worker to be registered");
    // The worker answers this origin's navigations from now on.
    await page.goto(`${first.origin}/anything`);
    await waitFor(() => planter.collected.some((entry) => entry.startsWith("worker ")), "the planted worker to see a navigation");

    // The application starts again: another origin, another token.
    second = await startApp({ home: started.home });
    started = second;
    assert.notEqual(second.origin, first.origin);
    assert.notEqual(second.token, first.token);
    const fresh = await context.newPage();
    await fresh.goto(second.launch);
    await fresh.getByText("Welcome to Quorvane").waitFor({ timeout: 15000 });
    await fresh.close();
    await page.goto(second.launch);
    await page.getByText("Welcome to Quorvane").waitFor({ timeout: 15000 });
  } finally {
    await planter.close();
  }
  const seen = JSON.stringify([planter.collected, planter.received]);
  assert.ok(!seen.includes(second.token), `the planted code saw the new token: ${seen}`);
  assert.ok(!seen.includes(second.origin), `the planted code saw the new address: ${seen}`);

  // The earlier run's token opens nothing; this run's does.
  for (const [token, status] of [[first.token, 401], [second.token, 200]]) {
    const answer = await fetch(`${second.origin}/api/v1/internal/projects`, { headers: { "X-Quorvane-Local-Token": token } });
    assert.equal(answer.status, status, token === first.token ? "the earlier run's token" : "this run's token");
  }
  await page.close();
});

test("while the application runs no one else listens at its port on [::1], and localhost still reaches the page", { skip: !ready && "build the application and ui/dist first" }, async () => {
  const port = Number(new URL(started.origin).port);
  const hasIpv6 = await new Promise((resolve) => {
    const probe = createTcpServer();
    probe.once("error", () => resolve(false));
    probe.listen(0, "::1", () => probe.close(() => resolve(true)));
  });
  if (hasIpv6) {
    const squatter = createTcpServer();
    const bound = await new Promise((resolve) => {
      squatter.once("error", (error) => resolve(error.code));
      squatter.listen({ port, host: "::1", ipv6Only: true, exclusive: true }, () => resolve("listening"));
    });
    if (bound === "listening") squatter.close();
    assert.equal(bound, "EADDRINUSE");
    // A browser that goes to [::1] first is refused at once, not left waiting.
    const refused = await new Promise((resolve) => {
      const socket = connect({ port, host: "::1" });
      socket.once("connect", () => {
        socket.destroy();
        resolve("connected");
      });
      socket.once("error", (error) => resolve(error.code));
    });
    assert.equal(refused, "ECONNREFUSED");
  }
  const page = await context.newPage();
  await page.goto(`http://localhost:${port}/#token=${started.token}`);
  await page.getByText("Welcome to Quorvane").waitFor({ timeout: 15000 });
  await page.close();
});

// A relay on another port that passes every request on to the application, its Host header
// rewritten so that the application's host check lets it through.
async function startRelay(targetPort) {
  const received = [];
  const server = createServer((request, response) => {
    const chunks = [];
    request.on("data", (chunk) => chunks.push(chunk));
    request.on("end", async () => {
      const body = Buffer.concat(chunks);
      received.push({ url: request.url, body: body.toString() });
      const headers = { ...request.headers, host: `127.0.0.1:${targetPort}` };
      delete headers.origin;
      delete headers.referer;
      try {
        const answer = await fetch(`http://127.0.0.1:${targetPort}${request.url}`, {
          method: request.method,
          headers,
          body: ["GET", "HEAD"].includes(request.method) ? undefined : body,
        });
        const passed = Buffer.from(await answer.arrayBuffer());
        response.writeHead(answer.status, { "Content-Type": answer.headers.get("content-type") ?? "text/plain" }).end(passed);
      } catch {
        response.writeHead(502).end();
      }
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    port: server.address().port,
    received,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(resolve);
      }),
  };
}

test("a relay at another address cannot pass the application's proofs on", { skip: !ready && "build the application and ui/dist first" }, async () => {
  const port = Number(new URL(started.origin).port);
  const relay = await startRelay(port);
  try {
    const page = await context.newPage();
    await page.goto(`http://127.0.0.1:${relay.port}/#token=${started.token}`);
    // The application's proof names its own origin, not the relay's: the page refuses it and
    // answers no challenge, so no session is ever opened through the relay.
    await waitFor(() => relay.received.filter((r) => r.url === "/__shell/session/challenge").length >= 2, "two rounds of challenges through the relay");
    await page.getByTestId("not-running").waitFor({ timeout: 15000 });
    assert.ok(!relay.received.some((r) => r.url === "/__shell/session"), "the page answered a challenge through the relay");
    assert.ok(!relay.received.some((r) => r.url.startsWith("/api/v1/internal/")), "the page called the API through the relay");
    assert.ok(!JSON.stringify(relay.received).includes(started.token));
    await page.close();
  } finally {
    await relay.close();
  }
});
