// The layer check on small trees of its own: a clean tree passes, and each rule it keeps
// (includes only downwards, transaction statements only in db/, handlers that write and run no
// SQL, tools apart from each other and from src/) names the file and line that breaks it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { repositoryScript, runScript, writeTree } from "./source_tree.mjs";

const checkLayers = repositoryScript("check_layers");

function tree(extra = {}) {
  return writeTree("check-layers-", {
    "README.md": "# x\n\n## Layout\n\n1. `core`: words.\n2. `db`: storage.\n3. `api`: routes.\n\n## Next\n",
    "src/core/error.h": "namespace quorvane {\n}\n",
    "src/db/sqlite.cpp": '#include "core/error.h"\nnamespace quorvane::db {\nconst char* begin = "BEGIN";\n}\n',
    "src/api/router.cpp": '#include "db/sqlite.h"\nnamespace quorvane::api {\n// "BEGIN" in a comment is words, not a statement\n}\n',
    // A handler converts and calls the store: an HTTP method, words in capitals and a comment
    // are not statements.
    "src/api/handlers/task.cpp":
      '#include "db/sqlite.h"\nnamespace quorvane::api::handlers {\n// "SELECT id FROM task" is what the store runs\n' +
      'auto tasks = db::task::list_tasks(*conn, id);\nauto method = "DELETE";\nauto note = "UPDATE";\n}\n',
    "tools/hook/main.cpp": '#include "hook/client.h"\n#include "api/router.h"\nnamespace quorvane::hook_client {\n}\n',
    "tools/mcp_server/main.cpp": '#include "core/error.h"\nnamespace quorvane::mcp_server {\n}\n',
    ...extra,
  });
}

function check(root) {
  return runScript(checkLayers, root);
}

test("a tree that keeps every rule passes", () => {
  const run = check(tree());
  assert.equal(run.stdout, "");
  assert.equal(run.status, 0, run.stderr);
});

const faults = [
  ["an include of a higher layer", "src/db/open.cpp", '#include "api/router.h"\nnamespace quorvane::db {\n}\n',
    "src/db/open.cpp:1: includes api/, listed above db/ in the Layout"],
  ["a savepoint written outside db/", "src/api/drift.cpp", 'namespace quorvane::api {\nauto s = "SAVEPOINT scope";\n}\n',
    "src/api/drift.cpp:2: writes SAVEPOINT itself"],
  ["a read transaction begun outside db/", "src/api/read.cpp", 'namespace quorvane::api {\nauto s = "BEGIN";\n}\n',
    "src/api/read.cpp:2: writes BEGIN itself"],
  ["a release written in a tool", "tools/mcp_server/store.cpp", 'namespace quorvane::mcp_server {\nauto s = "RELEASE x";\n}\n',
    "tools/mcp_server/store.cpp:2: writes RELEASE itself"],
  ["a handler writing a statement", "src/api/handlers/phase.cpp",
    'namespace quorvane::api::handlers {\nauto sql = "SELECT id FROM phase WHERE project_id = ?1";\n}\n',
    "src/api/handlers/phase.cpp:2: a handler writes SQL (SELECT) itself"],
  ["a handler's statement continued on the next line", "src/api/handlers/hook.h",
    'namespace quorvane::api::handlers {\nconstexpr auto kSql =\n    "UPDATE hook SET active = 0 "\n    "WHERE id = ?1";\n}\n',
    "src/api/handlers/hook.h:3: a handler writes SQL (UPDATE) itself"],
  ["a handler preparing a statement", "src/api/handlers/changes.cpp",
    'namespace quorvane::api::handlers {\nauto rows = [&] {\n  auto stmt = conn->prepare(kListSql);\n};\n}\n',
    "src/api/handlers/changes.cpp:3: a handler calls a connection's prepare() itself"],
  ["a handler running a query", "src/api/handlers/version.cpp",
    'namespace quorvane::api::handlers {\nauto owned = main_db.query_exists(test.sql, id, project);\n}\n',
    "src/api/handlers/version.cpp:2: a handler calls a connection's query_exists() itself"],
  ["a tool including another tool's folder", "tools/mcp_server/peek.cpp", '#include "hook/client.h"\n',
    "tools/mcp_server/peek.cpp:1: includes hook/, the folder of another program under tools/"],
  ["a tool including a folder that is neither", "tools/hook/odd.cpp", '#include "nowhere/x.h"\n',
    "tools/hook/odd.cpp:1: includes nowhere/, neither its own folder nor one of src/'s"],
  ["src/ including a tool's folder", "src/api/odd.cpp", '#include "mcp_server/tools.h"\nnamespace quorvane::api {\n}\n',
    "src/api/odd.cpp:1: includes mcp_server/, a folder of a program under tools/"],
];

for (const [name, path, text, expected] of faults) {
  test(`the check names ${name}`, () => {
    const run = check(tree({ [path]: text }));
    assert.equal(run.status, 1, run.stdout + run.stderr);
    assert.ok(run.stdout.split("\n").some((line) => line.startsWith(expected)), `expected "${expected}" in:\n${run.stdout}`);
  });
}
