// The MCP server as the official MCP client library and clients of several protocol versions
// see it: the built application is started on a temporary home, starts its MCP server, and a
// project's token from the discovery manifest opens the session.
//   QUORVANE_BIN: the application binary (default ../../build/quorvane)
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const here = dirname(fileURLToPath(import.meta.url));
const binary = process.env.QUORVANE_BIN ?? resolve(here, "../../build/quorvane");
const supported = ["2025-06-18", "2025-03-26", "2024-11-05"];
const readingTools = [
  "quorvane_get_project_context",
  "quorvane_list_decisions",
  "quorvane_get_architecture",
  "quorvane_check_constraint",
  "quorvane_get_active_ticket",
];

async function waitFor(check, what, timeoutMs = 30000) {
  const start = Date.now();
  for (;;) {
    const value = await check().catch(() => null);
    if (value) return value;
    if (Date.now() - start > timeoutMs) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

let app; // { child, home, origin, localToken, project, token, mcpUrl }

before(async () => {
  const home = mkdtempSync(join(tmpdir(), "quorvane-mcp-client-"));
  const env = {
    PATH: process.env.PATH,
    HOME: home,
    XDG_DATA_HOME: join(home, "xdg-data"),
    XDG_CONFIG_HOME: join(home, "xdg-config"),
    XDG_RUNTIME_DIR: home,
    NO_COLOR: "1",
  };
  const child = spawn(binary, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  const output = [];
  child.stdout.on("data", (chunk) => output.push(chunk.toString()));
  child.stderr.on("data", (chunk) => output.push(chunk.toString()));
  app = { child, home };
  const launch = await waitFor(
    async () => output.join("").match(/Open Quorvane at (http:\/\/127\.0\.0\.1:\d+)\/#token=([0-9a-f]{64})/),
    "the launch address",
  );
  app.origin = launch[1];
  app.localToken = launch[2];

  const created = await fetch(`${app.origin}/api/v1/internal/project`, {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Quorvane-Local-Token": app.localToken },
    body: JSON.stringify({ name: "MCP client", goal_statement: "be reachable from every MCP client" }),
  });
  assert.equal(created.status, 201, await created.clone().text());
  app.project = (await created.json()).id;
  // The MCP server knows a project by the token the discovery manifest lists for it.
  app.token = await waitFor(async () => {
    const manifest = JSON.parse(readFileSync(join(home, ".quorvane", "manifest.json"), "utf8"));
    return manifest.projects.find((p) => p.id === app.project)?.token;
  }, "the project in the discovery manifest");
  const port = Number(readFileSync(join(home, ".quorvane", "mcp-http-port"), "utf8").trim());
  app.mcpUrl = `http://127.0.0.1:${port}/mcp`;
  await waitFor(async () => (await post({ jsonrpc: "2.0", id: 0, method: "ping" })).status === 200, "the MCP server");
});

after(async () => {
  if (!app) return;
  if (app.child.exitCode === null) {
    const exited = new Promise((r) => app.child.once("exit", r));
    app.child.kill("SIGTERM");
    await exited;
  }
  rmSync(app.home, { recursive: true, force: true });
});

function post(body, headers = {}) {
  return fetch(app.mcpUrl, {
    method: "POST",
    headers: {
      "Content-Type": "application/json",
      Accept: "application/json, text/event-stream",
      Authorization: `Bearer ${app.token}`,
      ...headers,
    },
    body: JSON.stringify(body),
  });
}

test("initialize sending the newest version in body and header negotiates one the server speaks", async () => {
  const answer = await post(
    {
      jsonrpc: "2.0",
      id: 1,
      method: "initialize",
      params: { protocolVersion: "2025-11-25", capabilities: {}, clientInfo: { name: "raw", version: "1" } },
    },
    { "MCP-Protocol-Version": "2025-11-25" },
  );
  assert.equal(answer.status, 200, await answer.clone().text());
  const { result } = await answer.json();
  assert.ok(supported.includes(result.protocolVersion), result.protocolVersion);
});

test("a batch of a ping and a tools/list under 2025-03-26 has both answered", async () => {
  const answer = await post(
    [
      { jsonrpc: "2.0", id: 1, method: "ping" },
      { jsonrpc: "2.0", id: 2, method: "tools/list" },
    ],
    { "MCP-Protocol-Version": "2025-03-26" },
  );
  assert.equal(answer.status, 200, await answer.clone().text());
  const answers = await answer.json();
  assert.deepEqual(
    answers.map((a) => a.id),
    [1, 2],
  );
  assert.deepEqual(answers[0].result, {});
  assert.equal(answers[1].result.tools.length, 8);
});

test("the SDK's client connects, lists annotated tools and calls them", async () => {
  const client = new Client({ name: "quorvane-test", version: "1.0.0" });
  const transport = new StreamableHTTPClientTransport(new URL(app.mcpUrl), {
    requestInit: { headers: { Authorization: `Bearer ${app.token}` } },
  });
  await client.connect(transport);
  try {
    assert.equal(client.getServerVersion().name, "quorvane-mcp-server");

    const { tools } = await client.listTools();
    assert.equal(tools.length, 8);
    for (const tool of tools) {
      assert.ok(tool.title, `${tool.name} has a title`);
      const hints = tool.annotations ?? {};
      for (const hint of ["readOnlyHint", "destructiveHint", "idempotentHint", "openWorldHint"]) {
        assert.equal(typeof hints[hint], "boolean", `${tool.name} ${hint}`);
      }
      assert.equal(hints.readOnlyHint, readingTools.includes(tool.name), `${tool.name} readOnlyHint`);
    }

    // The client checks each structured result against the tool's output schema.
    const project = await client.callTool({ name: "quorvane_get_project_context", arguments: {} });
    assert.equal(project.isError, false, JSON.stringify(project));
    assert.equal(project.structuredContent.id, app.project);
    assert.deepEqual(JSON.parse(project.content[0].text), project.structuredContent);

    const logged = await client.callTool({
      name: "quorvane_log_decision",
      arguments: { decision: "Speak MCP over HTTP", rationale: "every agent has a client for it" },
    });
    assert.equal(logged.isError, false, JSON.stringify(logged));
    const listed = await client.callTool({ name: "quorvane_list_decisions", arguments: { limit: 5 } });
    assert.deepEqual(
      listed.structuredContent.data.map((d) => d.id),
      [logged.structuredContent.id],
    );

    // Every other tool's record fits its output schema too.
    for (const [name, args] of [
      ["quorvane_get_architecture", {}],
      ["quorvane_get_active_ticket", {}],
      ["quorvane_check_constraint", { scope: "file:src/main.ts" }],
      ["quorvane_declare_intent", { description: "add a login page" }],
    ]) {
      const answer = await client.callTool({ name, arguments: args });
      assert.equal(answer.isError, false, `${name}: ${JSON.stringify(answer)}`);
      assert.equal(typeof answer.structuredContent, "object", name);
    }
    // A project with no folder connected has nothing to check: a tool error saying so.
    const drift = await client.callTool({ name: "quorvane_run_drift_check", arguments: {} });
    assert.equal(drift.isError, true);
    assert.match(drift.content[0].text, /answered 409 .*project has no repo_connection/);

    // Arguments that do not fit the schema are refused as invalid params, naming the argument.
    await assert.rejects(
      client.callTool({ name: "quorvane_log_decision", arguments: { decision: "", rationale: "r" } }),
      /argument `decision` must not be empty/,
    );
  } finally {
    await client.close();
  }
});
