// The page outlives a restart of the application: the application takes its previous address
// again, so the open page (and everything it keeps in web storage, which belongs to the
// address's origin) finds it again without a reload.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { apiCall, binary, distIndex, existsSync, launchBrowser, quitApp, screenshot, startApp, stopApp, waitFor } from "./support.mjs";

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

test("stopped with the page open, the page says so; started again, it reconnects at the same address", { skip: !ready && "build the application and ui/dist first" }, async () => {
  const project = await apiCall(started.origin, started.token, "POST", "/project", { name: "Kept Across Restarts", goal_statement: "" });
  const page = await browser.newPage();
  const pageErrors = [];
  page.on("pageerror", (error) => pageErrors.push(error.message));
  const failedRequests = [];
  page.on("requestfailed", (request) => failedRequests.push({ url: request.url(), at: Date.now() }));
  await page.goto(`${started.origin}/#token=${started.token}`);

  // Select the project in the header and make the editor's font larger: both live in web storage.
  await page.getByRole("button", { name: "Project picker" }).click();
  await page.getByRole("menuitem", { name: "Kept Across Restarts" }).click();
  await page.getByRole("button", { name: "Spec Editor" }).click();
  await page.getByRole("tab", { name: "Architecture" }).click();
  await page.getByRole("button", { name: "Increase font size" }).click();
  await page.getByRole("button", { name: "Increase font size" }).click();
  const stored = () => page.evaluate(() => [localStorage.getItem("quorvane_project_id"), localStorage.getItem("quorvane:architecture:fontSize")]);
  assert.deepEqual(await stored(), [project.id, "16"]);
  // The topology screen opens its event stream: the stop below ends it.
  const topologyStream = page.waitForRequest((request) => new URL(request.url()).pathname.endsWith("/topology/events"));
  await page.getByRole("button", { name: "Topology" }).click();
  await topologyStream;

  // The application stops: the page says so, once, without raw network errors.
  const address = started.origin;
  await quitApp(started);
  const notice = page.getByTestId("not-running");
  await notice.waitFor({ timeout: 15000 });
  assert.match(await notice.innerText(), /Quorvane is not running/);
  await page.getByRole("button", { name: "Dashboard" }).click();
  await page.getByRole("button", { name: "Decision Log" }).click();
  // While it is gone, only the health address is asked, about once a second; the topology
  // stream does not keep retrying on its own. The window opens at the first probe after the
  // clicks (what the stop itself cut off lies before it) and closes at the third after that.
  const clicked = Date.now();
  const isProbe = (r) => new URL(r.url).pathname === "/api/v1/health";
  const first = await waitFor(() => failedRequests.find((r) => r.at >= clicked && isProbe(r)), "a health probe after the clicks");
  await waitFor(() => failedRequests.filter((r) => r.at >= first.at && isProbe(r)).length >= 4, "three more health probes");
  const recent = failedRequests.filter((r) => r.at >= first.at);
  assert.deepEqual([...new Set(recent.map((r) => new URL(r.url).pathname))], ["/api/v1/health"]);
  const probes = recent.filter(isProbe);
  const span = probes[probes.length - 1].at - probes[0].at;
  // Three gaps of about a second each: no more than eight probes in five seconds.
  assert.ok(span >= 3 * 625, `${probes.length} probes in ${span} ms`);
  const body = await page.locator("body").innerText();
  assert.doesNotMatch(body, /Failed to fetch|NetworkError|Something went wrong/);
  await screenshot(page, "reconnect-not-running");

  // Started again on the same home: the same address, and the page reconnects by itself.
  started = await startApp({ home: started.home });
  assert.equal(started.origin, address);
  await notice.waitFor({ state: "detached", timeout: 15000 });
  await page.getByRole("heading", { name: "Decision Log" }).first().waitFor();
  await page.getByRole("button", { name: "Project picker" }).getByText("Kept Across Restarts", { exact: true }).waitFor();
  assert.deepEqual(await stored(), [project.id, "16"]);
  // The backend knows the page's selection again, and the page's reads work.
  await page.getByRole("button", { name: "Spec Editor" }).click();
  await page.getByRole("tab", { name: "Architecture" }).click();
  const editor = page.getByTestId("architecture-editor");
  await editor.locator(".monaco-editor").waitFor();
  assert.equal(await editor.locator(".view-lines").evaluate((element) => getComputedStyle(element).fontSize), "16px");
  assert.deepEqual(pageErrors, []);
  await screenshot(page, "reconnect-back");
  await page.close();
});
