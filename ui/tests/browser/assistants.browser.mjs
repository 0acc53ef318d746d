// The language-model screens in the real browser against the running application and a
// stand-in gateway on loopback that answers scripted turns and records what it got: the guided
// flow (idea, confirmation, a failing turn and its retry, the codebase scan that sends nothing
// before the user confirms, the export with mapped phase statuses), and every helper offering
// nothing without a gateway.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { binary, distIndex, existsSync, launchBrowser, openPage, screenshot, startApp, stopApp } from "./support.mjs";
import { sleep, sseDone, sseText, startGateway } from "./gatewayStandIn.mjs";

const SECRET = "sk-live-0123456789abcdefghijklmnop";

let gateway;
let app;
let offlineApp;
let browser;

const MARKUP_ANSWER = [
  "Intro line",
  "",
  "<script>window.__pwned = 1</script>",
  "",
  '<img src="x" onerror="window.__pwned = 2">',
  "",
  "| Col A | Col B |",
  "| --- | --- |",
  "| cell one | cell two |",
  "",
  "[bad](javascript:window.__pwned=3)",
].join("\n");

// The stand-in's streamed answers: the copilot by its question, the architecture helper.
let releaseGrowing = () => {};
async function streamedAnswer(body, write) {
  if (body?.feature === "nc_architecture_document") {
    write(sseText("## Cache"));
    await sleep(300);
    write(sseDone({ result: "## Cache layer\n\nKeep sessions in memory." }));
    return null;
  }
  switch (body?.input?.latest_message) {
    case "grow": {
      write(sseText("Partial answer so far"));
      await new Promise((resolve) => (releaseGrowing = resolve));
      write(sseDone({ message_to_user: "Final answer", result: "unused" }));
      return null;
    }
    case "cut":
      write(sseText("half an answer"));
      return null;
    case "markup":
      write(sseDone({ message_to_user: MARKUP_ANSWER }));
      return null;
    case "expired":
      return { status: 401, body: { error: { code: "UNAUTHORIZED", message: "token expired" } } };
    default:
      write(sseDone({ message_to_user: "?" }));
      return null;
  }
}

// The stand-in's answers to the guided flow, by feature.
const failOnce = new Set(["nc_goal_statement"]);
function guidedAnswer(body) {
  const feature = body?.feature;
  if (feature === "spec_decompose") {
    const phase = (name, tasks) => ({ name, phase_order: 1, description: `${name} work`, tasks, dependencies: [], deliverables: ["API"], acceptance_criteria: ["works"] });
    return { status: 200, body: { result: { phases: [phase("Core", ["Model", "Store"]), phase("Screens", ["List view"])] }, usage: gateway.usage } };
  }
  if (failOnce.has(feature)) {
    failOnce.delete(feature);
    return { status: 500, body: { error: { code: "UPSTREAM_ERROR", message: "model overloaded" } } };
  }
  const results = {
    nc_idea_capture: {
      extracted_facts: [{ fact: "A habit tracker project for runners", source: "stated", confidence: 0.9 }],
      clarifying_questions: [{ question: "Which platform first?", options: ["Web", "Mobile"] }],
      message_to_user: [{ kind: "paragraph", runs: [{ text: "Here is what I understood.", bold: true }] }],
    },
    nc_goal_statement: { goal_statement: "Help runners keep a streak", target_user: "Casual runners" },
    nc_codebase_analysis: { project_identity: { inferred_name: "Trail Log", inferred_goal: "Log trail runs" }, tech_stack: [] },
    nc_gap_fill: { goal_statement: "Log trail runs offline", target_user: "Trail runners" },
    nc_phase_map_existing: {
      phases: [
        { name: "Foundations", status: "completed", description: "Storage and models", tasks: ["Schema"] },
        { name: "Sync", status: "active", description: "Cloud sync", tasks: ["Not created: draft tasks go here"] },
        { name: "Sharing", status: "planned", description: "Share runs", tasks: ["Share link"] },
      ],
    },
    nc_forward_plan: {
      tasks: [
        { name: "Conflict resolution", task_order: 2, spec: "Merge edits", estimated_hours: "4h" },
        { name: "Sync endpoint", task_order: 1 },
      ],
    },
    nc_decision_backfill: { decisions: [{ decision: "SQLite on device", rationale: "Works offline" }] },
    nc_review_final: { summary: "Ready to build", verdict: "ready", verdict_explanation: "No gaps" },
  };
  return { status: 200, body: { result: results[feature] ?? "Nothing scripted", usage: gateway.usage } };
}

before(async () => {
  assert.ok(existsSync(binary), `application binary missing: ${binary}`);
  assert.ok(existsSync(distIndex), "ui/dist is not built");
  gateway = await startGateway();
  gateway.invoke = guidedAnswer;
  gateway.stream = streamedAnswer;
  app = await startApp({
    env: { QUORVANE_GATEWAY_URL: gateway.url, QUORVANE_AUTH_TOKEN: "stand-in-token" },
    prepare: (home) => {
      const code = join(home, "trail-log");
      mkdirSync(join(code, "src"), { recursive: true });
      writeFileSync(join(code, "package.json"), JSON.stringify({ name: "trail-log", dependencies: { react: "^18.0.0" } }));
      writeFileSync(join(code, "AGENTS.md"), `# Agents\nUse the API with Authorization: Bearer ${SECRET}\n`);
      writeFileSync(join(code, ".env"), `API_KEY=${SECRET}\nPORT=8080\n`);
      writeFileSync(join(code, "src", "index.js"), "console.log('run');\n");
    },
  });
  offlineApp = await startApp();
  browser = await launchBrowser(app.home);
});

after(async () => {
  await browser?.close();
  if (app) await stopApp(app);
  if (offlineApp) await stopApp(offlineApp);
  await gateway?.stop();
});

function api(started) {
  return async (method, path, body) => {
    const response = await fetch(`${started.origin}/api/v1/internal${path}`, {
      method,
      headers: { "Content-Type": "application/json", "X-Quorvane-Local-Token": started.token },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    return { status: response.status, body: text ? JSON.parse(text) : null };
  };
}

async function openNovicoder(started) {
  const page = await openPage(browser, started);
  await page.getByRole("button", { name: "Novi Coder" }).first().waitFor();
  await page.locator("body").click({ position: { x: 5, y: 5 } });
  await page.keyboard.press("Alt+Shift+KeyV");
  await page.getByText("Turn your idea into a fully structured project specification in minutes.").waitFor();
  return page;
}

test("the guided flow: idea, picked answers, a failed turn and its retry", async () => {
  const page = await openNovicoder(app);
  await screenshot(page, "assistants-novicoder-welcome");
  await page.getByRole("button", { name: "Start from Idea" }).click();
  await page.getByText("Describe your idea", { exact: true }).waitFor();

  const box = page.getByRole("textbox", { name: "Message" });
  await box.fill("A habit tracker for runners");
  await box.press("Enter");
  await page.getByRole("heading", { name: "Idea Capture — Results" }).waitFor();
  await page.getByText("Here is what I understood.").waitFor();
  const idea = gateway.invokes("nc_idea_capture")[0].body;
  assert.equal(idea.input.current_step, "idea_capture");
  assert.equal(idea.input.latest_message, "A habit tracker for runners");
  assert.equal(gateway.invokes("nc_idea_capture")[0].authorization, "Bearer stand-in-token");
  await screenshot(page, "assistants-novicoder-idea");

  // A picked answer is sent when the next step opens; that turn fails first, then is retried.
  await page.getByRole("button", { name: "Web" }).click();
  await page.getByRole("button", { name: "Confirm & Continue" }).click();
  await page.getByRole("button", { name: "Try again" }).waitFor();
  await page.getByText("Something went wrong. Please try again.").waitFor();
  const failed = gateway.invokes("nc_goal_statement");
  assert.equal(failed.length, 1);
  assert.equal(failed[0].body.input.current_step, "goal_statement");
  assert.equal(failed[0].body.input.latest_message, "Here are my answers to your questions:\n- Which platform first? → Web");
  assert.deepEqual(failed[0].body.context.clarifying_answers, { "Which platform first?": "Web" });
  assert.equal(failed[0].body.context.name, "A habit tracker project for runners");
  await screenshot(page, "assistants-novicoder-retry");

  await page.getByRole("button", { name: "Try again" }).click();
  await page.getByRole("heading", { name: "Goal Statement — Results" }).waitFor();
  await page.getByText("Help runners keep a streak").waitFor();
  const retried = gateway.invokes("nc_goal_statement");
  assert.equal(retried.length, 2);
  assert.equal(retried[1].body.feature, "nc_goal_statement");
  assert.equal(retried[1].body.input.latest_message, retried[0].body.input.latest_message);
  assert.equal(await page.getByRole("button", { name: "Try again" }).count(), 0);
  await page.close();
});

test("an existing codebase: nothing leaves before the user confirms, secrets redacted, export with mapped statuses", async () => {
  const page = await openNovicoder(app);
  await page.getByRole("button", { name: "New Session" }).count().then(async (n) => n && (await page.getByRole("button", { name: "New Session" }).click()));
  const before = gateway.received.length;
  await page.getByRole("button", { name: "Import Codebase" }).click();
  // This desktop has no folder dialog: the page's own chooser opens in the home folder.
  await page.getByRole("dialog").getByRole("button", { name: "trail-log" }).click();
  await page.getByTestId("folder-chooser-path").filter({ hasText: "trail-log" }).waitFor();
  await page.getByRole("button", { name: "Choose this folder" }).click();

  await page.getByRole("heading", { name: "Review what will be sent" }).waitFor();
  const files = page.getByRole("list", { name: "Files to be sent" });
  await files.getByText("Directory tree").waitFor();
  await files.getByText("AGENTS.md").waitFor();
  await page.getByText(/secret-like values? (was|were) redacted/).waitFor();
  await screenshot(page, "assistants-novicoder-scan");
  // Nothing was sent while the list is shown.
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(gateway.received.length, before, "the gateway got nothing before the confirmation");

  await page.getByRole("button", { name: "Send and analyse" }).click();
  await page.getByRole("heading", { name: "Codebase Analysis — Results" }).waitFor();
  const analysis = gateway.invokes("nc_codebase_analysis")[0];
  assert.ok(analysis.body.context.scan_result, "the scan travels with the turn");
  assert.match(analysis.body.context.repo_path, /trail-log$/);
  assert.ok(!analysis.text.includes(SECRET), "no secret value reaches the gateway");
  assert.match(analysis.text, /\[REDACTED\]/);

  for (const title of ["Gap Fill", "Phase Map", "Forward Plan", "Decision Backfill"]) {
    await page.getByRole("button", { name: "Confirm & Continue" }).click();
    await page.getByRole("heading", { name: `${title} — Results` }).waitFor();
  }
  await page.getByRole("button", { name: "Confirm & Continue" }).click();
  await page.getByRole("heading", { name: "Review & Create — Results" }).waitFor();
  await page.getByLabel("Project Name").fill("Trail Log");
  await page.getByRole("button", { name: "Create Quorvane Project" }).click();
  await page.getByText('Project "Trail Log" created').waitFor();
  await screenshot(page, "assistants-novicoder-export");

  const call = api(app);
  const projects = (await call("GET", "/projects?limit=500")).body.data;
  const project = projects.find((p) => p.name === "Trail Log");
  assert.ok(project, "the project was created");
  const phases = (await call("GET", `/project/${project.id}/phases?limit=500`)).body.data.sort((a, b) => a.phase_order - b.phase_order);
  assert.deepEqual(
    phases.map((p) => [p.name, p.status, p.phase_order]),
    [
      ["Foundations", "complete", 1],
      ["Sync", "active", 2],
      ["Sharing", "pending", 3],
    ],
  );
  const tasksOf = async (phase) => (await call("GET", `/phase/${phase.id}/tasks?limit=500`)).body.data.map((t) => t.name).sort();
  assert.deepEqual(await tasksOf(phases[0]), ["Schema"]);
  assert.deepEqual(await tasksOf(phases[1]), ["Conflict resolution", "Sync endpoint"]);
  assert.deepEqual(await tasksOf(phases[2]), ["Share link"]);
  const decisions = (await call("GET", `/project/${project.id}/decisions?limit=500`)).body.data.map((d) => d.decision);
  assert.ok(decisions.includes("SQLite on device"));
  await page.close();
});

test("without a gateway the guided flow says so and offers nothing that would fail", async () => {
  const page = await openNovicoder(offlineApp);
  await page.getByText(/language-model service is not configured/).waitFor();
  assert.equal(await page.getByRole("button", { name: "Start from Idea" }).isDisabled(), true);
  assert.equal(await page.getByRole("button", { name: "Import Codebase" }).isDisabled(), true);
  await screenshot(page, "assistants-novicoder-offline");
  await page.close();
});

async function api_(started, method, path, body) {
  const answer = await api(started)(method, path, body);
  assert.ok(answer.status < 300, `${method} ${path}: ${answer.status}`);
  return answer.body;
}

async function projectPage(started, project) {
  const page = await browser.newPage({ viewport: { width: 1400, height: 1000 } });
  await page.addInitScript(
    ([id, name]) => {
      localStorage.setItem("quorvane_project_id", id);
      localStorage.setItem("quorvane_project_name", name);
    },
    [project.id, project.name],
  );
  await page.goto(`${started.origin}/#token=${started.token}`);
  await page.getByRole("navigation", { name: "Main" }).waitFor();
  return page;
}

const toastWith = (page, text) => page.locator("[data-sonner-toast]").filter({ hasText: text }).first();

test("the form copilot streams its answer, fails cleanly and never renders the answer's markup", async () => {
  const project = await api_(app, "POST", "/project", { name: "Copilot project", goal_statement: "" });
  const page = await projectPage(app, project);
  await page.getByRole("button", { name: "Context Editor" }).click();
  await page.getByRole("button", { name: "Add Node" }).click();
  await page.getByRole("button", { name: "Toggle NC Copilot" }).click();
  const copilot = page.getByRole("region", { name: "NC Copilot" });
  await copilot.getByText("Ask a question about this context node").waitFor();
  const input = copilot.getByRole("textbox", { name: "Copilot message input for context node" });
  const answers = copilot.getByTestId("copilot-answer");
  const ask = async (question) => {
    await input.fill(question);
    await input.press("Enter");
  };

  // The text grows while it streams; the final answer replaces it.
  await ask("grow");
  await answers.last().getByText("Partial answer so far").waitFor();
  assert.equal(await input.isDisabled(), true);
  await screenshot(page, "assistants-copilot-streaming");
  releaseGrowing();
  await answers.last().getByText("Final answer").waitFor();
  assert.equal(await answers.last().getByText("Partial answer so far").count(), 0);
  const turn = gateway.streams().at(-1).body;
  assert.equal(turn.feature, "nc_copilot_context_node");
  assert.equal(turn.input.current_step, "context_node");
  assert.equal(turn.input.latest_message, "grow");
  assert.equal(typeof turn.input.project_state, "object");

  // A stream that ends without its final event.
  await ask("cut");
  await answers.last().getByText("Something went wrong. Please try again.").waitFor();

  // Markup in an answer stays text: no script element, no event attribute, no script link.
  await ask("markup");
  await answers.last().getByText("Intro line").waitFor();
  const last = answers.last();
  assert.equal(await last.locator("script, img, table").count(), 0);
  assert.match(await last.innerText(), /cell one/);
  assert.doesNotMatch(await last.innerHTML(), /onerror|javascript:|__pwned/);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await screenshot(page, "assistants-copilot-markup");

  // The gateway refusing the session.
  await ask("expired");
  await answers.last().getByText("Your session expired. Please sign in again.").waitFor();
  await toastWith(page, "Session expired — please sign in again.").waitFor();
  assert.equal(await input.isDisabled(), false);
  await page.close();
});

test("the architecture helper drafts from the document and inserts the result", async () => {
  const project = await api_(app, "POST", "/project", { name: "Helper project", goal_statement: "" });
  await api_(app, "PUT", `/project/${project.id}/architecture`, { content: "# Current" });
  const page = await projectPage(app, project);
  await page.getByRole("button", { name: "Spec Editor" }).click();
  await page.getByRole("tab", { name: "Architecture" }).click();
  const helper = page.getByRole("region", { name: "Architecture helper" });
  await helper.getByRole("textbox", { name: "Architecture helper prompt" }).fill("Add a cache");
  await helper.getByRole("button", { name: "Generate" }).click();
  await helper.getByTestId("architecture-preview").filter({ hasText: "Keep sessions in memory." }).waitFor();
  const turn = gateway.streams().at(-1).body;
  assert.equal(turn.input.latest_message, "Add a cache");
  assert.equal(turn.input.project_state.current_document, "# Current");
  await helper.getByRole("button", { name: "Insert into editor" }).click();
  await toastWith(page, "Inserted into editor").waitFor();
  const editor = page.locator('[data-testid="architecture-editor"] .monaco-editor .view-lines');
  await editor.filter({ hasText: "Cache layer" }).waitFor();
  await screenshot(page, "assistants-architecture-helper");
  await page.close();
});

test("phase generation: the hint without an architecture, then a failure part-way and a retry that creates only what is missing", async () => {
  const project = await api_(app, "POST", "/project", { name: "Planner project", goal_statement: "" });
  const page = await projectPage(app, project);
  await page.getByRole("button", { name: "Phase Planner" }).click();
  const generate = page.getByRole("button", { name: "Generate from Architecture" });
  await generate.click();
  await toastWith(page, "No architecture document yet. Add one in the Spec Editor first.").waitFor();
  assert.equal(gateway.invokes("spec_decompose").length, 0);

  await api_(app, "PUT", `/project/${project.id}/architecture`, { content: "# App\nA web app." });
  // The application refuses the second phase once.
  let phasePosts = 0;
  await page.route("**/api/v1/internal/phase", async (route) => {
    if (route.request().method() === "POST" && ++phasePosts === 2) {
      await route.fulfill({ status: 500, contentType: "application/json", body: JSON.stringify({ error: { code: "INTERNAL_ERROR", message: "disk full" } }) });
      return;
    }
    await route.continue();
  });
  await generate.click();
  const dialog = page.getByRole("dialog", { name: "Generate Phases from Architecture" });
  await dialog.getByRole("checkbox", { name: "Include phase Screens" }).waitFor();
  assert.equal(gateway.invokes("spec_decompose").at(-1).body.input.feature_description, "# App\nA web app.");
  await screenshot(page, "assistants-decomposition-review");
  await dialog.getByRole("button", { name: "Create selected phases" }).click();
  await toastWith(page, "disk full").waitFor();
  await dialog.getByRole("button", { name: "Create selected phases" }).click();
  await toastWith(page, "Created 2 phases").waitFor();

  const phases = (await api_(app, "GET", `/project/${project.id}/phases?limit=500`)).data.sort((a, b) => a.phase_order - b.phase_order);
  assert.deepEqual(
    phases.map((p) => [p.name, p.phase_order]),
    [
      ["Core", 1],
      ["Screens", 2],
    ],
  );
  const core = (await api_(app, "GET", `/phase/${phases[0].id}/tasks?limit=500`)).data.map((t) => t.name).sort();
  assert.deepEqual(core, ["Model", "Store"]);
  await page.close();
});
