// The Node.js version check that scripts/setup runs against ui/package-lock.json.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { satisfies, unsupported } from "../../scripts/node-engines.mjs";

const checker = resolve(dirname(fileURLToPath(import.meta.url)), "../../scripts/node-engines.mjs");

test("ranges are read as npm reads them", () => {
  const cases = [
    // [range, version, inside]
    [">=20", "18.20.4", false],
    [">=20", "20.0.0", true],
    [">= 18", "18.0.0", true],
    [">=v12.22.7", "12.22.6", false],
    [">18", "18.99.0", false],
    [">18", "19.0.0", true],
    [">18.2", "18.2.9", false],
    ["<=18", "18.99.9", true],
    ["<18.0.0", "18.0.0", false],
    ["^18.0.0 || ^20.0.0 || >=22.0.0", "21.7.0", false],
    ["^18.0.0 || ^20.0.0 || >=22.0.0", "18.20.4", true],
    ["^14.18.0 || >=16.0.0", "14.17.9", false],
    ["^0.10.2", "0.11.0", false],
    ["^0.0.3", "0.0.4", false],
    ["~18.19.0", "18.20.0", false],
    ["~18", "18.20.4", true],
    [">=16 || 14 >=14.17", "14.18.0", true],
    [">=16 || 14 >=14.17", "14.16.0", false],
    ["18.x", "19.0.0", false],
    ["18.20 - 20", "20.9.0", true],
    ["18.20 - 20", "21.0.0", false],
    ["*", "0.0.1", true],
    ["", "18.20.4", true],
  ];
  for (const [range, version, inside] of cases) {
    assert.equal(satisfies(version.split(".").map(Number), range), inside, `${version} in "${range}"`);
  }
});

test("a lock's unsupported packages are named with their ranges, optional ones left out", () => {
  const lock = {
    packages: {
      "": { name: "app", engines: { node: ">=99" } },
      "node_modules/old-ok": { version: "1.0.0", engines: { node: ">=10" } },
      "node_modules/a/node_modules/needs-new": { version: "2.1.0", engines: { node: ">=20" } },
      "node_modules/skipped": { version: "3.0.0", optional: true, engines: { node: ">=20" } },
      "node_modules/no-engines": { version: "1.0.0" },
    },
  };
  assert.deepEqual(unsupported(lock, [18, 20, 4]), [{ name: "needs-new", version: "2.1.0", range: ">=20" }]);
  assert.deepEqual(unsupported(lock, [20, 1, 0]), []);
});

test("run as a program it exits 1 naming the running version and the package", () => {
  const dir = mkdtempSync(join(tmpdir(), "quorvane-engines-"));
  try {
    const lockFor = (range) => {
      const path = join(dir, `lock-${range.replace(/\W/g, "")}.json`);
      writeFileSync(path, JSON.stringify({ packages: { "node_modules/tool": { version: "1.2.3", engines: { node: range } } } }));
      return path;
    };
    const refused = spawnSync(process.execPath, [checker, lockFor(">=999")], { encoding: "utf8" });
    assert.equal(refused.status, 1);
    assert.ok(refused.stderr.includes(`Node.js ${process.version}`), refused.stderr);
    assert.ok(refused.stderr.includes("tool@1.2.3 needs node >=999"), refused.stderr);
    assert.equal(execFileSync(process.execPath, [checker, lockFor(">=1")], { encoding: "utf8" }), "");
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

// The supported Debian releases' own Node.js versions, from the release table scripts/setup reads:
// the Node.js a user of the README's commands gets. Every lock must admit each of them, whatever
// Node.js runs these tests (CI's may be newer).
const releaseRows = readFileSync(resolve(dirname(fileURLToPath(import.meta.url)), "../../scripts/debian-packages"), "utf8")
  .split("\n")
  .map((line) => line.trim().split(/\s+/));
const releaseNames = releaseRows.find((row) => row[0] === "release").slice(1);
const releaseNodes = releaseRows.find((row) => row[0] === "node").slice(1);
const debianNodes = releaseNames.map((name, i) => [name, releaseNodes[i]]);
const debian12Node = releaseNodes[releaseNames.indexOf("bookworm")];
const fixtures = resolve(dirname(fileURLToPath(import.meta.url)), "fixtures");
const realLock = resolve(dirname(fileURLToPath(import.meta.url)), "../../ui/package-lock.json");
// The agents the tests run: Gemini CLI, which needs Node.js 20, is optional there and left out.
const agentsLock = resolve(dirname(fileURLToPath(import.meta.url)), "../agents/package-lock.json");

const mcpClientLock = resolve(dirname(fileURLToPath(import.meta.url)), "../mcp_client/package-lock.json");

test("the supported releases' Node.js versions are those of Debian 12 and 13", () => {
  assert.deepEqual(debianNodes.slice(0, 2), [["bookworm", "18.20.4"], ["trixie", "20.19.2"]]);
});

for (const [what, path] of [["the interface", realLock], ["the agents' tests", agentsLock], ["the MCP client's tests", mcpClientLock]]) {
  test(`every locked package of ${what} admits each supported release's Node.js`, () => {
    const lock = JSON.parse(readFileSync(path, "utf8"));
    for (const [release, version] of debianNodes) {
      assert.deepEqual(unsupported(lock, version.split(".").map(Number)), [], `${release}'s Node.js ${version}`);
      const run = spawnSync(process.execPath, [checker, "--node", version, path], { encoding: "utf8" });
      assert.equal(run.status, 0, run.stderr);
    }
  });
}

test("a lock with a package that needs Node.js 20 is refused for Debian 12's, on any running Node.js", () => {
  const lockPath = join(fixtures, "lock-needs-node-20.json");
  const run = spawnSync(process.execPath, [checker, "--node", debian12Node, lockPath], { encoding: "utf8" });
  assert.equal(run.status, 1, run.stderr);
  assert.ok(run.stderr.includes(`Node.js ${debian12Node} is outside`), run.stderr);
  assert.ok(run.stderr.includes("@xyflow/react@13.1.0 needs node >=20"), run.stderr);
  assert.ok(run.stderr.includes("@xyflow/system@1.0.2 needs node >=20"), run.stderr);
  assert.ok(!run.stderr.includes("react@18.3.1"), run.stderr);
  // The same lock holds for a Node.js 20.
  assert.equal(spawnSync(process.execPath, [checker, "--node", "20.0.0", lockPath]).status, 0);
});

test("an unreadable --node version is a usage error, not a pass", () => {
  const run = spawnSync(process.execPath, [checker, "--node", "eighteen", realLock], { encoding: "utf8" });
  assert.equal(run.status, 2);
  assert.match(run.stderr, /usage/);
});
