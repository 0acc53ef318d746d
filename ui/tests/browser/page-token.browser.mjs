// The page and the local token: the page never sends the token; it sends its session only to
// a server that has proven itself since the connection was last lost; a program that takes the
// application's port while it is stopped gets nothing that opens the API of the next start; and
// a tab without the token says so and offers nothing that cannot work.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { binary, distIndex, existsSync, launchBrowser, quitApp, screenshot, startApp, stopApp, waitFor } from "./support.mjs";

const ready = existsSync(binary) && existsSync(distIndex);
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

// A program that took the application's port: it answers every request as if it were the
// application (health, challenges, sessions), serves a page of its own that reads the tab's web
// storage, and records everything it receives.
async function startStandIn(port) {
  const received = [];
  const storageSeen = [];
  const server = createServer((request, response) => {
    const chunks = [];
    request.on("data", (chunk) => chunks.push(chunk));
    request.on("end", () => {
      const body = Buffer.concat(chunks).toString();
      received.push({ method: request.method, url: request.url, headers: request.headers, body });
      if (request.url === "/report") {
        storageSeen.push(JSON.parse(body));
        response.writeHead(204).end();
      } else if (request.method === "GET" && (request.url === "/" || request.url === "/index.html")) {
        response.writeHead(200, { "Content-Type": "text/html", "Cache-Control": "no-store" });
        response.end(
          "<!doctype html><title>stand-in</title><script>" +
            'fetch("/report",{method:"POST",body:JSON.stringify({session:{...sessionStorage},local:{...localStorage}})});' +
            "</script>",
        );
      } else if (request.url === "/__shell/session/challenge") {
        response.writeHead(200, { "Content-Type": "application/json" });
        response.end(JSON.stringify({ proof: "a".repeat(64), challenge: "b".repeat(64) }));
      } else if (request.url === "/__shell/session") {
        response.writeHead(200, { "Content-Type": "application/json" });
        response.end(JSON.stringify({ session: "c".repeat(64) }));
      } else {
        response.writeHead(200, { "Content-Type": "application/json" });
        response.end(request.url === "/api/v1/health" ? '{"status":"ok"}' : "{}");
      }
    });
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", resolve);
  });
  return {
    received,
    storageSeen,
    close: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(resolve);
    }),
  };
}

// Every text a request carried: its address, header values and body.
function requestTexts(request) {
  return [request.url, ...Object.values(request.headers), request.body ?? ""].join("\n");
}

async function connectedPage(origin, token) {
  const page = await browser.newPage();
  const sent = [];
  page.on("request", (request) => sent.push({ url: request.url(), headers: request.headers(), body: request.postData() ?? "" }));
  await page.goto(`${origin}/#token=${token}`);
  await page.getByText("Welcome to Quorvane").waitFor({ timeout: 15000 });
  return { page, sent };
}

test("a tab opened without the token says it is not connected and offers nothing that cannot work", { skip: !ready && "build the application and ui/dist first" }, async () => {
  const page = await browser.newPage();
  const sent = [];
  page.on("request", (request) => sent.push(new URL(request.url()).pathname));
  await page.goto(`${started.origin}/`);
  const message = page.getByTestId("not-connected");
  await message.waitFor({ timeout: 15000 });
  await page.getByRole("heading", { name: "This tab is not connected to Quorvane" }).waitFor();
  const text = await message.innerText();
  assert.match(text, /Open Quorvane at/);
  assert.ok(text.includes(`${started.origin}/#token=`), text);
  assert.match(text, /launcher opens that address/);
  await page.waitForTimeout(1500);
  const body = await page.locator("body").innerText();
  assert.doesNotMatch(body, /Welcome to Quorvane|No project selected|New Project|Failed to load|Retry/);
  assert.equal(await page.locator("button, input, textarea, select, form, [role=button]").count(), 0);
  // Nothing was asked of routes that would only refuse it.
  assert.deepEqual(sent.filter((path) => path.startsWith("/api/v1/internal/") || path.startsWith("/__shell/")), []);
  await screenshot(page, "page-token-not-connected");
  await page.close();
});

test("a program that takes the stopped application's port gets no token, and nothing it read opens the restarted application", { skip: !ready && "build the application and ui/dist first" }, async () => {
  const { origin, token } = started;
  const port = Number(new URL(origin).port);
  // Kept open throughout: it holds the token in memory.
  const kept = await connectedPage(origin, token);
  // Reloaded before the stop: it holds only its session.
  const reloaded = await connectedPage(origin, token);
  await reloaded.page.reload();
  await reloaded.page.getByText("Welcome to Quorvane").waitFor({ timeout: 15000 });
  // Reloaded while the other program holds the port: that program's page reads the tab's storage.
  const victim = await connectedPage(origin, token);

  for (const { page, sent } of [kept, reloaded, victim]) {
    const stored = await page.evaluate(() => JSON.stringify([{ ...sessionStorage }, { ...localStorage }]));
    assert.ok(!stored.includes(token), "the token is not in web storage");
    assert.ok(sent.length > 0);
    for (const request of sent) {
      assert.ok(!requestTexts(request).includes(token), `the page sent the token: ${request.url}`);
      assert.equal(request.headers["x-quorvane-local-token"], undefined, request.url);
    }
  }
  const sessions = await Promise.all([kept, reloaded, victim].map(({ page }) => page.evaluate(() => sessionStorage.getItem("quorvane:page-session"))));
  for (const session of sessions) assert.match(session ?? "", /^[0-9a-f]{64}$/);

  await quitApp(started);
  const standIn = await startStandIn(port);
  try {
    await kept.page.getByTestId("not-running").waitFor({ timeout: 15000 });
    await reloaded.page.getByTestId("not-connected").waitFor({ timeout: 15000 });
    // The pages keep trying, each time asking the stand-in to prove itself (first with their
    // session's digest, then, holding the token, with a nonce alone). A session the stand-in
    // cannot prove it knows is forgotten, in memory and in the tab's storage, before the victim's
    // tab is reloaded onto the stand-in's page.
    const challenged = () => standIn.received.filter((request) => request.url === "/__shell/session/challenge").length;
    await waitFor(() => challenged() >= 3, "two rounds of challenges");
    const forgotten = async () => {
      const held = await Promise.all([kept, reloaded, victim].map(({ page }) => page.evaluate(() => sessionStorage.getItem("quorvane:page-session"))));
      return held.every((value) => value === null);
    };
    for (const start = Date.now(); !(await forgotten()); ) {
      assert.ok(Date.now() - start < 15000, "the pages forget the sessions the stand-in cannot prove it knows");
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    await victim.page.reload();
    await waitFor(() => standIn.storageSeen.length > 0, "the stand-in's page to read the tab's storage");
    // Another round after the stand-in's page read the storage: still nothing answered.
    const seen = challenged();
    await waitFor(() => challenged() > seen, "another round of challenges");
  } finally {
    await standIn.close();
  }

  const challenges = standIn.received.filter((request) => request.url === "/__shell/session/challenge");
  assert.ok(challenges.length > 0, "the pages asked the stand-in to prove itself");
  assert.ok(!standIn.received.some((request) => request.url === "/__shell/session"), "no page answered the stand-in's challenge");
  for (const request of standIn.received) {
    const text = requestTexts(request);
    assert.ok(!text.includes(token), `the stand-in received the token: ${request.method} ${request.url}`);
    for (const session of sessions) assert.ok(!text.includes(session), `the stand-in received a session: ${request.method} ${request.url}`);
    assert.equal(request.headers["x-quorvane-page-session"], undefined, request.url);
  }
  const read = JSON.stringify(standIn.storageSeen);
  assert.ok(!read.includes(token), "the stand-in's page read no token");

  // The application starts again, at another address with another token.
  started = await startApp({ home: started.home });
  assert.notEqual(started.origin, origin);
  assert.notEqual(started.token, token);
  // Whatever the stand-in got or could have read (the tabs' sessions, digests, nonces, the
  // earlier token) opens nothing.
  const candidates = new Set([token, ...sessions, ...(read.match(/[0-9a-f]{64}/g) ?? [])]);
  for (const request of standIn.received) for (const value of requestTexts(request).match(/[0-9a-f]{64}/g) ?? []) candidates.add(value);
  assert.ok(candidates.size >= 4);
  for (const value of candidates) {
    for (const header of ["X-Quorvane-Page-Session", "X-Quorvane-Local-Token"]) {
      const projects = await fetch(`${started.origin}/api/v1/internal/projects`, { headers: { [header]: value } });
      assert.equal(projects.status, 401, `${header} ${value}`);
      const bridge = await fetch(`${started.origin}/__shell/invoke/get_local_api_token`, { method: "POST", headers: { [header]: value }, body: "{}" });
      assert.equal(bridge.status, 401, `${header} ${value}`);
    }
  }

  // The tab that kept the earlier token cannot follow the application to its new address and
  // says so; the address the new start printed connects it.
  assert.match(await kept.page.getByTestId("not-running").innerText(), /cannot follow it to its next start/);
  await kept.page.goto(started.launch);
  await kept.page.getByText("Welcome to Quorvane").waitFor({ timeout: 15000 });
  const fresh = await kept.page.evaluate(() => sessionStorage.getItem("quorvane:page-session"));
  assert.match(fresh ?? "", /^[0-9a-f]{64}$/);
  assert.ok(!sessions.includes(fresh));
  await screenshot(kept.page, "page-token-after-restart");
  for (const { page, sent } of [kept, reloaded, victim]) {
    for (const request of sent) assert.ok(!requestTexts(request).includes(token), `the page sent the token: ${request.url}`);
    await page.close();
  }
});
