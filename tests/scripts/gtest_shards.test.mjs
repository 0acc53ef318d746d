// scripts/gtest-shards against a stand-in test binary: every shard runs once, no more of them at
// once than asked, the passed tests are summed, and a failing shard fails the run and shows its
// failed test's own output.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { chmodSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const script = resolve(dirname(fileURLToPath(import.meta.url)), "../../scripts/gtest-shards");

// A binary that records its shard and how many shards were running when it started (a file per
// running shard in BASE/running), stays a moment so that shards overlap, and passes three tests;
// the shard named in FAIL_SHARD fails one of them.
function standIn(base) {
  const binary = join(base, "bin", "fake_tests");
  spawnSync("mkdir", ["-p", join(base, "bin"), join(base, "running"), join(base, "seen")]);
  writeFileSync(
    binary,
    `#!/bin/bash
base=${JSON.stringify(base)}
touch "$base/running/$GTEST_SHARD_INDEX"
ls "$base/running" | wc -l > "$base/seen/$GTEST_SHARD_INDEX"
sleep 0.3
rm "$base/running/$GTEST_SHARD_INDEX"
echo "[ RUN      ] Shard$GTEST_SHARD_INDEX.Passes"
echo "[       OK ] Shard$GTEST_SHARD_INDEX.Passes (1 ms)"
if [ "$GTEST_SHARD_INDEX" = "\${FAIL_SHARD:-}" ]; then
  echo "[ RUN      ] Shard$GTEST_SHARD_INDEX.Breaks"
  echo "the value was 41, not 42"
  echo "[  FAILED  ] Shard$GTEST_SHARD_INDEX.Breaks (1 ms)"
  echo "[  PASSED  ] 2 tests."
  exit 1
fi
echo "[  PASSED  ] 3 tests."
`,
  );
  chmodSync(binary, 0o755);
  return binary;
}

function run(base, args, env = {}) {
  return spawnSync("bash", [script, standIn(base), ...args], {
    encoding: "utf8",
    env: { ...process.env, ...env },
  });
}

test("every shard runs once, at most the parallel count at a time, and the passed tests add up", () => {
  const base = mkdtempSync(join(tmpdir(), "shards-"));
  try {
    const result = run(base, ["7", join(base, "logs"), "2"]);
    assert.equal(result.status, 0, result.stderr);
    const seen = readdirSync(join(base, "seen")).sort();
    assert.deepEqual(seen, ["0", "1", "2", "3", "4", "5", "6"]);
    const most = Math.max(...seen.map((name) => Number(readFileSync(join(base, "seen", name), "utf8"))));
    assert.ok(most <= 2, `at most 2 shards run at once, saw ${most}`);
    assert.match(result.stderr, /21 tests passed in 7 shards/);
  } finally {
    rmSync(base, { recursive: true, force: true });
  }
});

test("a failing shard fails the run and shows the failed test's own output", () => {
  const base = mkdtempSync(join(tmpdir(), "shards-"));
  try {
    const result = run(base, ["4", join(base, "logs"), "3"], { FAIL_SHARD: "2" });
    assert.equal(result.status, 1);
    assert.match(result.stderr, /shard 2 of 4 failed \(exit status 1\)/);
    assert.match(result.stderr, /the value was 41, not 42\n\[ {2}FAILED {2}\] Shard2\.Breaks/);
    assert.doesNotMatch(result.stderr, /shard [013] of 4 failed/);
    assert.match(result.stderr, /11 tests passed in 4 shards/);
  } finally {
    rmSync(base, { recursive: true, force: true });
  }
});

test("a parallel count that is not a positive number is refused", () => {
  const base = mkdtempSync(join(tmpdir(), "shards-"));
  try {
    const result = run(base, ["2", join(base, "logs"), "none"]);
    assert.equal(result.status, 2);
    assert.match(result.stderr, /the parallel count must be a positive number: none/);
  } finally {
    rmSync(base, { recursive: true, force: true });
  }
});
