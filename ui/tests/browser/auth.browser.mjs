// The sign-in gate in a real browser against the running application: without sign-in
// configured (this build's default) and with it, against a stand-in gateway answering
// /v1/auth/me, with a token seeded through the desktop command that stores it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { binary, distIndex, existsSync, launchBrowser, openPage, screenshot, startApp, stopApp } from "./support.mjs";

// The stand-in gateway: records every request and answers /v1/auth/me with `meAnswer`.
const gatewayRequests = [];
let meAnswer = { status: 200, body: { id: "user_1", email: "dev@example.com" } };
const gateway = createServer((request, response) => {
  gatewayRequests.push({ url: request.url, authorization: request.headers.authorization });
  if (request.url === "/v1/auth/me") {
    response.writeHead(meAnswer.status, { "Content-Type": "application/json" });
    response.end(JSON.stringify(meAnswer.body));
    return;
  }
  response.writeHead(404, { "Content-Type": "application/json" });
  response.end("{}");
});

let local; // sign-in not configured (this build's default)
let signIn; // sign-in configured, gateway = the stand-in
let browser;

before(async () => {
  assert.ok(existsSync(binary), `application binary missing: ${binary}`);
  assert.ok(existsSync(distIndex), "ui/dist is not built");
  await new Promise((resolve) => gateway.listen(0, "127.0.0.1", resolve));
  const gatewayUrl = `http://127.0.0.1:${gateway.address().port}`;
  [local, signIn] = await Promise.all([
    startApp(),
    startApp({
      env: {
        QUORVANE_GATEWAY_URL: gatewayUrl,
        QUORVANE_CLERK_FRONTEND_API: gatewayUrl,
        QUORVANE_CLERK_OAUTH_CLIENT_ID: "stand-in-client",
      },
    }),
  ]);
  browser = await launchBrowser(local.home);
});

after(async () => {
  await browser?.close();
  for (const app of [local, signIn]) if (app) await stopApp(app);
  await new Promise((resolve) => gateway.close(resolve));
});

function command(app, name, args = {}) {
  return fetch(`${app.origin}/__shell/invoke/${name}`, {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Quorvane-Local-Token": app.token },
    body: JSON.stringify(args),
  }).then(async (answer) => ({ status: answer.status, body: await answer.text() }));
}

async function storedToken(app) {
  const answer = await command(app, "get_session_token");
  assert.equal(answer.status, 200, answer.body);
  return JSON.parse(answer.body);
}

test("without sign-in configured the shell opens and the account screen says how to configure it", async () => {
  const page = await openPage(browser, local);
  await page.getByText("Welcome to Quorvane").waitFor();
  assert.equal(await page.getByText("Sign in to continue").count(), 0);
  await page.getByRole("button", { name: "Account" }).click();
  await page.getByText("Sign-in not configured", { exact: true }).waitFor();
  await page.getByText("QUORVANE_CLERK_FRONTEND_API", { exact: true }).waitFor();
  await screenshot(page, "shell-account-local");
  await page.close();
});

test("with sign-in configured: no token, a verified token, an outage and a refused token", async () => {
  // No stored token: the sign-in screen, and the gateway is not asked.
  let page = await openPage(browser, signIn);
  await page.getByText("Sign in to continue").waitFor();
  assert.ok(await page.getByRole("button", { name: "Sign in with Quorvane" }).isEnabled());
  assert.equal(gatewayRequests.filter((r) => r.url === "/v1/auth/me").length, 0);
  await screenshot(page, "shell-sign-in");
  await page.close();

  // A stored token the gateway accepts: the shell, with the account on the account screen.
  assert.equal((await command(signIn, "store_session_token", { token: "session-one" })).status, 200);
  meAnswer = { status: 200, body: { id: "user_1", email: "dev@example.com" } };
  page = await openPage(browser, signIn);
  await page.getByText("No project selected.", { exact: false }).waitFor();
  await page.keyboard.press("Alt+Shift+Digit0");
  await page.getByText("dev@example.com").waitFor();
  assert.equal(gatewayRequests.at(-1).authorization, "Bearer session-one");
  await page.close();

  // Signing out from the account screen returns to the sign-in screen and forgets the token.
  page = await openPage(browser, signIn);
  await page.getByText("Welcome to Quorvane").waitFor();
  await page.keyboard.press("Alt+Shift+Digit0");
  await page.getByRole("button", { name: "Logout" }).click();
  await page.getByText("Sign in to continue").waitFor();
  assert.equal(await storedToken(signIn), null);
  await page.close();
  assert.equal((await command(signIn, "store_session_token", { token: "session-one" })).status, 200);

  // The gateway down (503): the shell with a retry notice, and the token kept.
  meAnswer = { status: 503, body: { error: "maintenance" } };
  page = await openPage(browser, signIn);
  await page.getByText("Couldn't verify your sign-in", { exact: false }).waitFor();
  await page.getByText("Welcome to Quorvane").waitFor();
  assert.equal(await storedToken(signIn), "session-one");
  // The retry asks again; once the gateway answers, the notice goes.
  meAnswer = { status: 200, body: { id: "user_1", email: "dev@example.com" } };
  await page.getByRole("button", { name: "Retry sign-in check" }).click();
  await page.getByText("Couldn't verify your sign-in", { exact: false }).waitFor({ state: "detached" });
  await screenshot(page, "shell-dashboard-signed-in");
  await page.close();

  // A refusal that the refresh does not cure: the sign-in screen, and the token is gone.
  meAnswer = { status: 401, body: { error: "invalid session" } };
  page = await openPage(browser, signIn);
  await page.getByText("Sign in to continue").waitFor();
  assert.equal(await storedToken(signIn), null);
  await page.close();
});

test("a failed browser sign-in is told by a toast and an alert on the sign-in screen", async () => {
  assert.equal((await command(signIn, "clear_session_token")).status, 200);
  const page = await browser.newPage();
  let served = false;
  await page.route("**/__shell/events", async (route) => {
    if (served) return route.continue();
    served = true;
    await route.fulfill({
      status: 200,
      headers: { "Content-Type": "text/event-stream" },
      body: `data: ${JSON.stringify({ event: "clerk-auth-error", payload: "state mismatch" })}\n\n`,
    });
  });
  await page.goto(`${signIn.origin}/#token=${signIn.token}`);
  await page.getByText("Sign-in failed. Please try again or contact support@quorvane.dev. (state mismatch)").waitFor();
  const alert = page.getByRole("alert").filter({ hasText: "Sign-in failed" });
  await alert.getByText("state mismatch. Please try again or contact", { exact: false }).waitFor();
  await screenshot(page, "auth-sign-in-failed");
  await page.close();
});
