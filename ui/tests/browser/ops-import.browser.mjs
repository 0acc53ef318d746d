// The import wizard in a real browser against the running application: an empty folder is
// refused with its warning; a small real project is connected through the page's folder
// chooser, scanned, reviewed ("Accept All Remaining") and applied, and its nodes are then in
// the project's context graph.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { binary, distIndex, existsSync, launchBrowser, screenshot, startApp, stopApp, apiCall, waitForFocus } from "./support.mjs";

let started;
let browser;

const api = (method, path, body) => apiCall(started.origin, started.token, method, path, body);

before(async () => {
  assert.ok(existsSync(binary), `application binary missing: ${binary}`);
  assert.ok(existsSync(distIndex), "ui/dist is not built");
  started = await startApp();
  mkdirSync(join(started.home, "empty-folder"), { recursive: true });
  const code = join(started.home, "shop-app");
  mkdirSync(join(code, "src"), { recursive: true });
  mkdirSync(join(code, "docs"), { recursive: true });
  writeFileSync(
    join(code, "package.json"),
    JSON.stringify({ name: "shop-app", version: "1.0.0", scripts: { start: "node src/index.js" }, dependencies: { express: "^4.19.0" } }, null, 2),
  );
  writeFileSync(join(code, "README.md"), "# Shop app\n\nA small shop with a cart and a checkout.\n");
  writeFileSync(join(code, "docs", "architecture.md"), "# Architecture\n\nAn Express server with a cart module.\n");
  writeFileSync(join(code, "src", "index.js"), "const express = require('express');\nconst app = express();\napp.get('/cart', (req, res) => res.json([]));\napp.listen(3000);\n");
  browser = await launchBrowser(started.home);
});

after(async () => {
  await browser?.close();
  if (started) await stopApp(started);
});

async function openImport(projectId, name) {
  const page = await browser.newPage();
  await page.addInitScript(
    ([id, projectName]) => {
      localStorage.setItem("quorvane_project_id", id);
      localStorage.setItem("quorvane_project_name", projectName);
    },
    [projectId, name],
  );
  await page.goto(`${started.origin}/#token=${started.token}`);
  await page.getByRole("button", { name: "Project Settings" }).click();
  await page.getByText("No repository connected.").waitFor();
  await page.getByRole("button", { name: "Connect Repository" }).click();
  await page.getByText("Select a project folder to scan").waitFor();
  return page;
}

// The page's own chooser (there is no desktop dialog here): from the home folder into `folder`.
async function chooseFolder(page, folder) {
  await page.getByRole("button", { name: "Select Folder" }).click();
  const chooser = page.getByRole("dialog", { name: "Choose a folder" });
  await chooser.getByRole("button", { name: folder, exact: true }).click();
  await chooser.getByTestId("folder-chooser-path").getByText(new RegExp(`/${folder}$`)).waitFor();
  await chooser.getByRole("button", { name: "Choose this folder" }).click();
}

test("import: an empty folder is refused with its warning", async () => {
  const project = await api("POST", "/project", { name: "Empty", goal_statement: "Nothing yet" });
  const page = await openImport(project.id, "Empty");
  // Escape closes the chooser and gives the focus back to the button that opened it.
  await page.getByRole("button", { name: "Select Folder" }).click();
  await page.getByRole("dialog", { name: "Choose a folder" }).getByTestId("folder-chooser-path").getByText(/\//).waitFor();
  await page.keyboard.press("Escape");
  await page.getByRole("dialog", { name: "Choose a folder" }).waitFor({ state: "detached" });
  await waitForFocus(page, "Select Folder", "after Escape on the folder chooser");
  await chooseFolder(page, "empty-folder");
  await page.getByText("No code detected. Check that you selected the project root, then try again.").waitFor();
  await page.close();
});

test("import: connect, scan, accept all, apply", async () => {
  const project = await api("POST", "/project", { name: "Shop", goal_statement: "Sell things" });
  const page = await openImport(project.id, "Shop");
  const scanAnswer = page.waitForResponse((response) => response.url().endsWith("/api/v1/internal/import/scan"));
  await chooseFolder(page, "shop-app");
  // The project's nodes mirrored from its own spec are no earlier import: this is a first scan.
  const scan = await (await scanAnswer).json();
  const found = scan.items_count;
  assert.ok(found > 0);
  assert.equal(scan.is_rescan, false);
  await page.getByText(`Scan complete: ${found} items found`, { exact: true }).waitFor();

  // Without a gateway the deep analysis cannot run: the wizard says so before anyone asks for it
  // and offers no analysis to start.
  const next = page.getByRole("button", { name: /^(Continue to Review|Skip Deep Analysis)$/ });
  await next.waitFor();
  const gapsShown = (await page.getByText("Deep Analysis Gaps").count()) > 0;
  if (gapsShown) {
    await page.getByRole("note").getByText(/^Deep analysis needs the language-model service, which is not configured/).waitFor();
    assert.equal(await page.getByRole("button", { name: /Analyze Selected/ }).count(), 0);
  }
  // Each step that replaces the content takes the focus to its heading or first control: from
  // here on the wizard is driven from the keyboard.
  await waitForFocus(page, gapsShown ? "Deep Analysis Gaps" : "Continue to Review", "after the scan");
  await next.focus();
  await page.keyboard.press("Enter");
  await waitForFocus(page, "Developer Review", "after Continue to Review");
  await page.keyboard.press("Enter");
  await page.getByText(`0/${found} reviewed`).waitFor();
  await waitForFocus(page, "Accept All Remaining", "on the review");
  await screenshot(page, "operations-import");
  // Items read as labels, and their content can be read before accepting.
  const items = page.getByTestId("import-item");
  for (const raw of ["tech_stack", "entry_point", "schema"]) {
    assert.equal(await items.getByText(raw, { exact: true }).count(), 0, `the raw category ${raw} is shown`);
  }
  await items.getByRole("button", { name: "Show content" }).first().click();
  assert.ok((await items.getByLabel(/^Content of /).first().innerText()).trim().length > 0, "the item's content is shown");
  const apply = page.getByRole("button", { name: "Apply to Knowledge Graph" });
  assert.equal(await apply.isDisabled(), true);
  // The disabled button says why.
  await page.getByText(`${found} items still need a decision. Accept or reject them to apply.`).waitFor();
  assert.equal(await apply.getAttribute("aria-describedby"), "apply-blocked-reason");
  await page.getByRole("button", { name: "Accept All Remaining" }).focus();
  await page.keyboard.press("Enter");
  await page.getByText("All items reviewed. Click Apply to continue.").waitFor();
  await page.getByText(`${found}/${found} reviewed`).waitFor();
  await waitForFocus(page, "Apply to Knowledge Graph", "after Accept All Remaining");
  const before = new Set((await api("GET", `/project/${project.id}/context-nodes`)).data.map((node) => node.id));
  await page.keyboard.press("Enter");
  await page.getByText("Import Complete").waitFor();
  await waitForFocus(page, "Import Complete", "after Apply");
  // The summary counts every accepted item, and the end offers where to go next.
  await page.getByText(new RegExp(`^Applied ${found} accepted items: `)).first().waitFor();
  await page.getByRole("button", { name: "Open the Context Editor" }).waitFor();
  const nodes = (await api("GET", `/project/${project.id}/context-nodes`)).data;
  const imported = nodes.filter((node) => !before.has(node.id));
  assert.ok(imported.length > 0, "the applied items are nodes of the project's context graph");
  // ... and the context editor, the next step the end offers, lists them.
  await page.getByRole("button", { name: "Open the Context Editor" }).click();
  await page.getByRole("heading", { level: 1, name: "Context Editor" }).waitFor();
  await page.getByTestId("panel-host").getByText(imported[0].name, { exact: true }).first().waitFor();
  await page.close();
});
