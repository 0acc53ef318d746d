// The notes check on small trees of its own: a tree whose headers and notes point only at what
// exists passes, and each kind of stale pointer is named with its file and line.
import { test } from "node:test";
import assert from "node:assert/strict";
import { repositoryScript, runScript, writeTree } from "./source_tree.mjs";

const checkNotes = repositoryScript("check_notes");

const notes = [
  "# src/db: design notes",
  "",
  "## Snapshot parts (`snapshot_store`)",
  "",
  "Parts are written by snapshot_store::write_part and read through `Reader::next` and",
  'std::vector; "crate::x" is an example.',
  "",
].join("\n");

function tree(extra = {}) {
  return writeTree("check-notes-", {
    "src/db/NOTES.md": notes,
    "src/db/snapshot_store.h": [
      "// Snapshot parts (snapshot_store::write_part, util::now_timestamp).",
      '// How it does this, and why: NOTES.md beside this file ("Snapshot parts").',
      "namespace quorvane::db::snapshot_store {",
      "struct Reader {",
      "  int next();",
      "};",
      "void write_part();",
      "}",
      "",
    ].join("\n"),
    "src/db/util.cpp": "namespace quorvane::db::util {\nint now_timestamp() { return 0; }\n}\n",
    "src/api/extract.h": '// Reading a request: NOTES.md in db ("Snapshot parts"); the row is Reader::next.\n',
    ...extra,
  });
}

function check(root) {
  return runScript(checkNotes, root);
}

test("a tree whose notes point only at what exists passes", () => {
  const run = check(tree());
  assert.equal(run.stdout, "");
  assert.equal(run.status, 0, run.stderr);
});

const faults = [
  ["a header pointing at a section the notes do not have", "src/db/rollback.h",
    '// How it does this, and why: NOTES.md beside this file ("Restoring a snapshot").\n',
    'src/db/rollback.h:1: points to the section "Restoring a snapshot" of src/db/NOTES.md, which has none by that title'],
  ["a header pointing at notes that do not exist", "src/api/router.h",
    '// Routes: NOTES.md beside this file ("Routing").\n',
    "src/api/router.h:1: points to src/api/NOTES.md, which does not exist"],
  ["a header pointing at another folder's missing notes", "src/api/server.h",
    '// How it does this: NOTES.md in gateway ("Client").\n',
    "src/api/server.h:1: points to src/gateway/NOTES.md, which does not exist"],
  ["a section naming a module that is gone", "src/api/NOTES.md",
    "# src/api\n\n## Request reading (`extract`)\n\n## Routing (`router`)\n",
    "src/api/NOTES.md:5: the section \"Routing\" names `router`, which is no file or folder beside it"],
  ["a section naming no module", "src/api/NOTES.md",
    "# src/api\n\n## Request reading\n",
    'src/api/NOTES.md:3: the section "Request reading" names no module (`## Title (`module`)`)'],
  ["a header naming a function its module no longer has", "src/db/rollback.h",
    "// Restores through snapshot_store::read_part.\n",
    "src/db/rollback.h:1: names snapshot_store::read_part, and snapshot_store has no read_part"],
  ["a header naming a member a type does not have", "src/db/rollback.h",
    "// Rows come from Reader::previous.\n",
    "src/db/rollback.h:1: names Reader::previous, and Reader has no previous"],
  ["a header naming a module that is nowhere", "src/db/rollback.h",
    "// Paths as glob_set::matches reads them.\n",
    "src/db/rollback.h:1: names glob_set::matches, whose first part is no folder, file, namespace or type"],
  ["a header naming a module in the wrong folder", "src/db/rollback.h",
    "// Times from api::util::now_timestamp.\n",
    "src/db/rollback.h:1: names api::util::now_timestamp, and api has no util, now_timestamp"],
  ["notes naming a function that is gone", "src/db/NOTES.md",
    notes + "Restoring goes through snapshot_store::restore_part.\n",
    "src/db/NOTES.md:7: names snapshot_store::restore_part, and snapshot_store has no restore_part"],
];

for (const [label, path, text, expected] of faults) {
  test(`the check names ${label}`, () => {
    const run = check(tree({ [path]: text }));
    assert.equal(run.status, 1, run.stderr);
    assert.equal(run.stdout, `${expected}\n`);
  });
}
