// The page's own files: compressed on the wire, hashed assets kept by this browser for a day and
// the page never stored (its address serves it for one run only), so a reload fetches only
// index.html over the network.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { binary, distIndex, existsSync, launchBrowser, startApp, stopApp } from "./support.mjs";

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

const pageFile = (url) => {
  const path = new URL(url).pathname;
  return !path.startsWith("/api/") && !path.startsWith("/__shell/");
};

// The page's files (not the API's answers) that came over the network in this load (a cache
// hit transfers nothing).
const transferred = (page) =>
  page.evaluate(() =>
    [performance.getEntriesByType("navigation")[0], ...performance.getEntriesByType("resource")]
      .filter((entry) => entry.transferSize > 0)
      .map((entry) => new URL(entry.name).pathname)
      .filter((path) => !path.startsWith("/api/") && !path.startsWith("/__shell/")),
  );

test("assets arrive compressed and cached; a reload fetches only index.html", { skip: !ready && "build the application and ui/dist first" }, async () => {
  const page = await browser.newPage();
  const answers = [];
  page.on("response", (response) => {
    if (pageFile(response.url())) answers.push({ path: new URL(response.url()).pathname, status: response.status(), headers: response.headers() });
  });
  await page.goto(`${started.origin}/#token=${started.token}`);
  await page.getByText("Welcome to Quorvane").waitFor();

  const scripts = answers.filter((a) => a.path.startsWith("/assets/") && a.path.endsWith(".js"));
  assert.ok(scripts.length > 0);
  for (const script of scripts) {
    assert.equal(script.headers["content-encoding"], "br", script.path);
    assert.equal(script.headers["cache-control"], "private, max-age=86400, immutable", script.path);
    assert.match(script.headers.vary ?? "", /Accept-Encoding/i);
  }
  const first = answers.find((a) => a.path === "/");
  assert.equal(first.headers["cache-control"], "no-store");
  // The entry does not carry the heavy parts: the code editor, the graph layout and the
  // rich-text editor come with their screens.
  assert.equal(answers.filter((a) => /monaco|elk|DependencyGraph|SpecPanel/.test(a.path)).length, 0, JSON.stringify(answers.map((a) => a.path)));

  answers.length = 0;
  await page.reload();
  await page.getByText("Welcome to Quorvane").waitFor();
  assert.deepEqual(await transferred(page), ["/"]);
  // The page itself came whole again: the browser kept no copy to ask about.
  assert.equal(answers.find((a) => a.path === "/")?.status, 200);
  await page.close();
});
