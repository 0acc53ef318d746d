// scripts/build's choice to configure a build folder again: exactly when a cache setting it was
// asked for is missing or holds another value, compared as text (a path's "+" or "." is no
// pattern), with CMake replaced by a stand-in that records its calls.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const script = resolve(dirname(fileURLToPath(import.meta.url)), "../../scripts/build");

// A checkout holding scripts/build, a build folder configured there with the cache lines given
// ("<root>" standing for the checkout's folder), and a stand-in cmake that appends its arguments and the job cap it sees to BASE/cmake.log.
function fixture(t, cacheLines) {
  const base = realpathSync(mkdtempSync(join(tmpdir(), "build-settings-")));
  t.after(() => rmSync(base, { recursive: true, force: true }));
  const root = join(base, "check+out.v2");
  const build = join(root, "build-asan");
  mkdirSync(join(root, "scripts"), { recursive: true });
  mkdirSync(build, { recursive: true });
  mkdirSync(join(base, "bin"));
  copyFileSync(script, join(root, "scripts/build"));
  writeFileSync(
    join(build, "CMakeCache.txt"),
    [`CMAKE_HOME_DIRECTORY:INTERNAL=${root}`, `CMAKE_CACHEFILE_DIR:INTERNAL=${build}`, ...cacheLines.map((line) => line.replaceAll("<root>", root)), ""].join("\n"),
  );
  writeFileSync(join(build, "build.ninja"), "");
  const cmake = join(base, "bin/cmake");
  writeFileSync(cmake, `#!/bin/sh\necho "$* (jobs: $CMAKE_BUILD_PARALLEL_LEVEL)" >>"${base}/cmake.log"\n`);
  chmodSync(cmake, 0o755);
  const run = (options) => {
    const result = spawnSync("bash", [join(root, "scripts/build"), build, "Debug"], {
      encoding: "utf8",
      env: { ...process.env, PATH: `${join(base, "bin")}:${process.env.PATH}`, QUORVANE_CMAKE_OPTIONS: options, QUORVANE_JOBS: "3" },
    });
    assert.equal(result.status, 0, result.stderr);
    return readFileSync(join(base, "cmake.log"), "utf8").trim().split("\n");
  };
  return { root, build, run };
}

test("a build folder is configured again exactly when a named setting is missing or differs as text", (t) => {
  const cases = [
    {
      name: "every setting as stored, a path with pattern characters among them",
      cache: ["QUORVANE_SANITIZE:BOOL=ON", "QUORVANE_TEST_OBJECTS_FROM:PATH=<root>/build"],
      options: "-DQUORVANE_SANITIZE=ON -DQUORVANE_TEST_OBJECTS_FROM=<root>/build",
      configured: false,
    },
    {
      name: "a setting named with its type",
      cache: ["QUORVANE_SANITIZE:BOOL=ON"],
      options: "-DQUORVANE_SANITIZE:BOOL=ON",
      configured: false,
    },
    {
      name: "a path from the checkout's former place",
      cache: ["QUORVANE_SANITIZE:BOOL=ON", "QUORVANE_TEST_OBJECTS_FROM:PATH=/elsewhere/check+out.v2/build"],
      options: "-DQUORVANE_SANITIZE=ON -DQUORVANE_TEST_OBJECTS_FROM=<root>/build",
      configured: true,
    },
    {
      name: "a stored path that the asked one read as a pattern would match",
      cache: ["QUORVANE_TEST_OBJECTS_FROM:PATH=<root>/buildXYZ"],
      options: "-DQUORVANE_TEST_OBJECTS_FROM=<root>/build.*",
      configured: true,
    },
    {
      name: "a setting the cache lacks",
      cache: ["QUORVANE_SANITIZE:BOOL=ON"],
      options: "-DQUORVANE_SANITIZE=ON -DQUORVANE_TEST_OBJECTS_FROM=<root>/build",
      configured: true,
    },
    {
      name: "an emptied setting",
      cache: ["QUORVANE_TEST_OBJECTS_FROM:PATH=<root>/build"],
      options: "-DQUORVANE_TEST_OBJECTS_FROM=",
      configured: true,
    },
  ];
  for (const c of cases) {
    const { root, build, run } = fixture(t, c.cache);
    const options = c.options.replaceAll("<root>", root);
    const calls = run(options);
    const configures = calls.filter((call) => call.startsWith("-S "));
    assert.equal(configures.length, c.configured ? 1 : 0, `${c.name}: ${calls.join(" | ")}`);
    if (c.configured) assert.ok(configures[0].includes(`-B ${build}`) && configures[0].endsWith(`${options} (jobs: )`), c.name);
    // The build itself always runs, and a build it starts in another folder keeps to the same cap.
    assert.equal(calls.at(-1), `--build ${build} -j 3 (jobs: 3)`, c.name);
  }
});
