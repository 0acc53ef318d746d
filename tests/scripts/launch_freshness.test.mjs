// The freshness checks that let a launch with nothing changed skip setup, the application's build
// and the interface's build, and that must never skip work that is needed. Each test runs the
// real scripts in a small checkout of its own, with the long work (package installation, the
// compiler, the interface's bundler) replaced by stand-ins that record being called.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import {
  chmodSync,
  copyFileSync,
  cpSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  rmSync,
  statSync,
  unlinkSync,
  utimesSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const scripts = resolve(dirname(fileURLToPath(import.meta.url)), "../../scripts");

function write(path, text, mode) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, text);
  if (mode) chmodSync(path, mode);
}

function ageTree(path, when) {
  utimesSync(path, when, when);
  if (statSync(path).isDirectory()) for (const name of readdirSync(path)) ageTree(join(path, name), when);
}

// Stand-ins for the package tools, in BASE/bin, each appending its call to BASE/calls.log:
// dpkg-query reports every package asked about installed (and so no Debian nodejs, which is
// asked about in another format), `npm ci` makes an empty node_modules, `npm run build -- ARGS`
// runs the interface's make.mjs with ARGS, apt-get and sudo fail.
const packageTools = {
  "bin/dpkg-query": `#!/usr/bin/env bash
echo "dpkg-query \${*:3}" >>"$CALLS"
if [[ $2 == *Package* ]]; then for p in "\${@:3}"; do echo "$p installed"; done; fi
`,
  "bin/npm": `#!/usr/bin/env bash
echo "npm $*" >>"$CALLS"
case $1 in
  ci) mkdir -p node_modules ;;
  run) while [ "$1" != -- ]; do shift; done; shift; exec node make.mjs "$@" ;;
esac
`,
  "bin/apt-get": '#!/bin/sh\necho "apt-get $*" >>"$CALLS"\nexit 1\n',
  "bin/sudo": '#!/bin/sh\necho "sudo $*" >>"$CALLS"\nexit 1\n',
};

// A checkout holding the named scripts of this one and the files given, every file dated an hour
// ago so that what a test changes afterwards is newer than any stamp the scripts write; the
// package tools' stand-ins beside it. run(path, args) runs a script with them first in PATH and
// returns the calls they recorded.
function checkout(t, scriptNames, files) {
  const base = mkdtempSync(join(tmpdir(), "quorvane-launch-"));
  t.after(() => rmSync(base, { recursive: true, force: true }));
  const root = join(base, "checkout");
  mkdirSync(join(root, "scripts"), { recursive: true });
  for (const name of scriptNames) {
    copyFileSync(join(scripts, name), join(root, "scripts", name));
    chmodSync(join(root, "scripts", name), 0o755);
  }
  for (const [path, text] of Object.entries(files)) write(join(root, path), text, path.startsWith("scripts/") ? 0o755 : 0);
  for (const [path, text] of Object.entries(packageTools)) write(join(base, path), text, 0o755);
  // The system setup sees: Debian 12.
  write(join(base, "os-release"), "ID=debian\nVERSION_CODENAME=bookworm\n");
  ageTree(root, new Date(Date.now() - 3600_000));
  const calls = join(base, "calls.log");
  const run = (path, args = []) => {
    rmSync(calls, { force: true });
    const result = spawnSync("bash", [path, ...args], {
      encoding: "utf8",
      env: { ...process.env, CALLS: calls, QUORVANE_OS_RELEASE: join(base, "os-release"), PATH: `${join(base, "bin")}:${dirname(process.execPath)}:${process.env.PATH}` },
    });
    assert.equal(result.status, 0, `${path} ${args.join(" ")} failed:\n${result.stdout}\n${result.stderr}`);
    return { stdout: result.stdout, calls: lines(calls) };
  };
  return { base, root, run };
}

// A package added to setup's list (or, when it is there, given another name) and to the release
// table under the name NAME.
function addPackage(root, wanted, name = wanted) {
  const setup = join(root, "scripts/setup");
  const listed = readFileSync(setup, "utf8");
  if (!listed.includes(` ${wanted}\n`)) save(setup, listed.replace("libsecret-1-dev\n", `libsecret-1-dev ${wanted}\n`));
  const tablePath = join(root, "scripts/debian-packages");
  const rows = readFileSync(tablePath, "utf8").split("\n").filter((line) => !line.startsWith(`${wanted} `));
  save(tablePath, [...rows, `${wanted} ${name} ${name}`, ""].join("\n"));
}

// A file saved now: its content replaced, or only its date renewed when none is given.
function save(path, content) {
  if (content !== undefined) write(path, content);
  const now = new Date();
  utimesSync(path, now, now);
}

const append = (path, text) => save(path, readFileSync(path, "utf8") + text);

const lines = (path) => (existsSync(path) ? readFileSync(path, "utf8").split("\n").filter(Boolean) : []);

// An interface whose build writes its one source into the output folder and counts itself.
const uiFiles = {
  "ui/package.json": JSON.stringify({ name: "fixture-ui", private: true, scripts: { build: "node make.mjs" } }),
  "ui/make.mjs": `
    import { appendFileSync, readFileSync, writeFileSync } from "node:fs";
    const outDir = process.argv[process.argv.indexOf("--outDir") + 1];
    writeFileSync(outDir + "/index.html", readFileSync("src/main.ts", "utf8"));
    appendFileSync("../ui-builds.log", "built\\n");
  `,
  "ui/package-lock.json": JSON.stringify({ name: "fixture-ui", lockfileVersion: 3, packages: { "": { name: "fixture-ui" } } }),
  "ui/index.html": "<div id=root></div>",
  "ui/vite.config.ts": "export default {};",
  "ui/build/compress.ts": "export {};",
  "ui/src/main.ts": "first",
  "ui/src/old.ts": "to be removed",
  "ui/public/logo.svg": "<svg/>",
  "ui/tests/unit/main.test.ts": "test",
  "ui/test-results/shot.png": "png",
  "ui/node_modules/dep/index.js": "dep",
  "ui/dist/stale.txt": "a build by hand",
};

test("the interface is built again exactly when one of its build's inputs changed", (t) => {
  const { root, run } = checkout(t, ["build-ui", "debian-node.sh", "freshness.sh"], uiFiles);
  const out = join(root, "build-release/ui");
  const stamp = join(out, ".sources-checked");
  const builds = () => lines(join(root, "ui-builds.log")).length;
  const served = () => readFileSync(join(out, "dist/index.html"), "utf8");
  const buildUi = () => run(join(root, "scripts/build-ui"), [out]);
  // With nothing changed only dates are read: the stamp is not even rewritten.
  const unchanged = (why) => {
    const before = statSync(stamp).mtimeMs;
    buildUi();
    assert.equal(statSync(stamp).mtimeMs, before, `${why}: the sources were checked again`);
  };

  buildUi();
  assert.equal(builds(), 1);
  assert.equal(served(), "first");
  unchanged("nothing changed");

  // Files the page is not built from: tests, their results, the installed packages (they follow
  // the lock, which counts) and build output.
  for (const path of ["ui/tests/unit/main.test.ts", "ui/test-results/shot.png", "ui/node_modules/dep/index.js", "ui/dist/stale.txt"]) {
    save(join(root, path), "changed");
    unchanged(path);
  }
  assert.equal(builds(), 1);

  // Each input changed in turn: a source, an added and a removed one, the public files, the
  // page, the bundler's configuration and plugin, the lock.
  const changes = [
    ["ui/src/main.ts edited", () => save(join(root, "ui/src/main.ts"), "second")],
    ["ui/src/added.ts added", () => save(join(root, "ui/src/added.ts"), "new")],
    ["ui/src/old.ts removed", () => unlinkSync(join(root, "ui/src/old.ts"))],
    ["ui/public/logo.svg edited", () => save(join(root, "ui/public/logo.svg"), "<svg></svg>")],
    ["ui/index.html edited", () => save(join(root, "ui/index.html"), "<main id=root></main>")],
    ["ui/vite.config.ts edited", () => save(join(root, "ui/vite.config.ts"), "export default { base: '/' };")],
    ["ui/build/compress.ts edited", () => save(join(root, "ui/build/compress.ts"), "export const x = 1;")],
    ["ui/package-lock.json edited", () => save(join(root, "ui/package-lock.json"), "{}")],
  ];
  for (const [i, [what, change]] of changes.entries()) {
    change();
    buildUi();
    assert.equal(builds(), 2 + i, `${what}: not built again`);
    unchanged(`after ${what}`);
  }
  assert.equal(served(), "second");

  // A source saved again as it was: checked, found the same, not built again.
  save(join(root, "ui/src/main.ts"));
  buildUi();
  assert.equal(builds(), 1 + changes.length);
  assert.equal(served(), "second");
});

// scripts/run with stand-ins for setup, the interface build and the C++ build; the built
// "application" prints its arguments.
const runFiles = {
  "scripts/setup": "#!/bin/sh\nexit 0\n",
  "scripts/build-ui": "#!/bin/sh\nexit 0\n",
  "scripts/build": `#!/usr/bin/env bash
set -e
echo "$1" >>"$(dirname "$0")/../cpp-builds.log"
mkdir -p "$1"
printf '#!/bin/sh\\necho "application $*"\\n' >"$1/quorvane"
chmod +x "$1/quorvane"
`,
  "CMakeLists.txt": "project(fixture)",
  "src/main.cpp": "int main() {}",
  "src/core/file.h": "#pragma once",
  "tools/hook/main.cpp": "int main() {}",
  "ui/src/main.ts": "not the application build's business",
  "README.md": "nor this",
};

test("scripts/run builds the application again exactly when a file of its build changed", (t) => {
  const { base, root, run } = checkout(t, ["run", "freshness.sh"], runFiles);
  const builds = (at = root) => lines(join(at, "cpp-builds.log")).length;
  const launch = (at = root) => assert.equal(run(join(at, "scripts/run"), ["--no-browser"]).stdout, "application --no-browser\n");

  launch();
  assert.equal(builds(), 1);
  launch();
  assert.equal(builds(), 1, "built again with nothing changed");
  save(join(root, "ui/src/main.ts"), "changed");
  save(join(root, "README.md"), "changed");
  launch();
  assert.equal(builds(), 1, "built again for a file outside the build");

  const changes = [
    ["a source edited", () => save(join(root, "src/main.cpp"), "int main() { return 0; }")],
    ["a header edited", () => save(join(root, "src/core/file.h"), "#pragma once\n")],
    ["a source added", () => save(join(root, "src/core/added.cpp"), "")],
    ["a source removed", () => unlinkSync(join(root, "src/core/added.cpp"))],
    ["a tool's source edited", () => save(join(root, "tools/hook/main.cpp"), "int main() { return 1; }")],
    ["CMakeLists.txt edited", () => save(join(root, "CMakeLists.txt"), "project(fixture CXX)")],
    ["scripts/build edited", () => append(join(root, "scripts/build"), "\n")],
    ["scripts/run edited", () => append(join(root, "scripts/run"), "\n")],
    ["scripts/freshness.sh edited", () => append(join(root, "scripts/freshness.sh"), "\n")],
  ];
  for (const [i, [what, change]] of changes.entries()) {
    change();
    launch();
    assert.equal(builds(), 2 + i, `${what}: not built again`);
    launch();
    assert.equal(builds(), 2 + i, `after ${what}: built again with nothing changed`);
  }

  // The checkout moved with its build folder, every date kept: built again where it is now.
  const moved = join(base, "moved");
  cpSync(root, moved, { recursive: true, preserveTimestamps: true });
  rmSync(root, { recursive: true });
  launch(moved);
  assert.equal(builds(moved), 2 + changes.length, "a moved checkout was not built again");
  launch(moved);
  assert.equal(builds(moved), 2 + changes.length);
});

test("setup checks again exactly when its package list, its scripts or the lock changed", (t) => {
  const { root, run } = checkout(t, ["setup", "debian-node.sh", "debian-release.sh", "debian-packages", "node-engines.mjs", "freshness.sh"], {
    "ui/package-lock.json": uiFiles["ui/package-lock.json"],
  });
  const setup = (...args) => run(join(root, "scripts/setup"), args).calls;
  const packagesChecked = (calls) => calls.find((line) => line.startsWith("dpkg-query ") && line.includes("cmake"));

  const first = setup();
  assert.ok(packagesChecked(first), first.join("\n"));
  assert.ok(first.includes("npm ci --no-audit --no-fund"), first.join("\n"));
  assert.deepEqual(setup(), [], "nothing changed, yet setup checked again");

  // The tests' packages are another list with a stamp of its own.
  const withTests = setup("--test");
  assert.ok(packagesChecked(withTests)?.includes("libgtest-dev"), withTests.join("\n"));
  assert.deepEqual(setup("--test"), []);
  assert.deepEqual(setup(), []);

  const script = join(root, "scripts/setup");
  const cases = [
    // [what changed, the change, a package the check must name, whether npm ci runs again]
    ["a package added to the list", () => addPackage(root, "libadded-dev"), "libadded-dev", false],
    ["a package's name changed in the release table", () => addPackage(root, "libadded-dev", "libadded2-dev"), "libadded2-dev", false],
    ["the script edited elsewhere", () => append(script, "\n"), "cmake", false],
    ["the Node.js check edited", () => append(join(root, "scripts/node-engines.mjs"), "\n"), "cmake", false],
    ["the Node.js choice edited", () => append(join(root, "scripts/debian-node.sh"), "\n"), "cmake", false],
    ["the freshness checks edited", () => append(join(root, "scripts/freshness.sh"), "\n"), "cmake", false],
    ["the release reading edited", () => append(join(root, "scripts/debian-release.sh"), "\n"), "cmake", false],
    ["the lock saved unchanged", () => save(join(root, "ui/package-lock.json")), "cmake", false],
    ["the lock changed", () => save(join(root, "ui/package-lock.json"), JSON.stringify({ lockfileVersion: 3, packages: {} })), "cmake", true],
  ];
  for (const [what, change, named, reinstalls] of cases) {
    change();
    const calls = setup();
    assert.ok(packagesChecked(calls)?.includes(named), `${what}: packages not checked again\n${calls.join("\n")}`);
    assert.equal(calls.some((line) => line.startsWith("npm ci")), reinstalls, `${what}\n${calls.join("\n")}`);
    assert.deepEqual(setup(), [], `after ${what}: checked again with nothing changed`);
  }
});

test("a launch checks setup and the interface itself, and redoes exactly what a change needs", (t) => {
  const { root, run } = checkout(t, ["run", "setup", "build-ui", "debian-node.sh", "debian-release.sh", "debian-packages", "node-engines.mjs", "freshness.sh"], {
    ...uiFiles,
    "scripts/build": runFiles["scripts/build"],
    "src/main.cpp": "int main() {}",
  });
  const uiBuilds = () => lines(join(root, "ui-builds.log")).length;
  const cppBuilds = () => lines(join(root, "cpp-builds.log")).length;
  const launch = () => {
    const { stdout, calls } = run(join(root, "scripts/run"), ["--no-browser"]);
    assert.equal(stdout, "application --no-browser\n");
    return calls;
  };
  // run's own checks accept the stamps setup and build-ui write.
  const current = (check, ...args) =>
    spawnSync("bash", ["-c", `. "${root}/scripts/freshness.sh" && ${check} "$@"`, "check", ...args], {
      env: { ...process.env, PATH: `${dirname(process.execPath)}:${process.env.PATH}` },
    }).status === 0;
  const setupCurrent = () => current("setup_current", root, join(root, "ui/node_modules/.quorvane-setup"));
  const uiCurrent = () => current("ui_current", root, join(root, "build-release/ui"));

  const first = launch();
  assert.ok(first.some((line) => line.startsWith("npm ci")), first.join("\n"));
  assert.deepEqual([uiBuilds(), cppBuilds()], [1, 1]);
  assert.ok(setupCurrent() && uiCurrent(), "a launch with nothing changed would start setup or the interface build");
  assert.deepEqual(launch(), []);
  assert.deepEqual([uiBuilds(), cppBuilds()], [1, 1]);

  // An interface source saved: the next launch builds the interface again, and only that.
  save(join(root, "ui/src/main.ts"), "edited");
  assert.ok(!uiCurrent());
  // (build-ui asks whether Debian's nodejs is installed, and runs the build.)
  assert.deepEqual(launch().filter((line) => line !== "dpkg-query nodejs" && !line.startsWith("npm run")), []);
  assert.deepEqual([uiBuilds(), cppBuilds()], [2, 1]);
  assert.equal(readFileSync(join(root, "build-release/ui/dist/index.html"), "utf8"), "edited");
  assert.ok(uiCurrent());

  // A package added to setup's list: the next launch runs setup's checks again.
  addPackage(root, "libadded-dev");
  assert.ok(!setupCurrent());
  const calls = launch();
  assert.ok(calls.some((line) => line.startsWith("dpkg-query ") && line.includes("libadded-dev")), calls.join("\n"));
  assert.deepEqual([uiBuilds(), cppBuilds()], [2, 1]);
  assert.ok(setupCurrent());
  assert.deepEqual(launch(), []);
});
