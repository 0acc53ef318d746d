// The Debian packages scripts/setup asks for on each supported release, and what it says when it
// cannot install them. Setup runs for real in a small checkout of its own, with the package tools
// replaced by stand-ins that record their calls; the names it asks for are checked against the
// release table scripts/debian-packages and, on a supported release, against apt-cache.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const scripts = resolve(dirname(fileURLToPath(import.meta.url)), "../../scripts");

// The table: the supported releases, their version numbers and Node.js versions, and each
// package's name in each release.
function readTable() {
  const rows = readFileSync(join(scripts, "debian-packages"), "utf8")
    .split("\n")
    .map((line) => line.trim())
    .filter((line) => line && !line.startsWith("#"))
    .map((line) => line.split(/\s+/));
  const find = (key) => rows.find((row) => row[0] === key)?.slice(1);
  const releases = find("release");
  const packages = new Map(rows.filter((row) => !["release", "debian", "node"].includes(row[0])).map((row) => [row[0], row.slice(1)]));
  return { rows, releases, numbers: find("debian"), node: find("node"), packages };
}

const table = readTable();

function write(path, text, mode = 0o644) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, text);
  chmodSync(path, mode);
}

const osRelease = (codename, pretty = `Debian GNU/Linux (${codename})`, id = "debian") =>
  `PRETTY_NAME="${pretty}"\nNAME="x"\nID=${id}\nVERSION_CODENAME=${codename}\n`;

// Stand-ins in BASE/bin, each appending its call to BASE/calls.log. dpkg-query reports installed
// every package but those in MISSING, apt-get and sudo fail unless told otherwise, id answers UID,
// npm ci prints npm's summary and makes node_modules.
const standIns = {
  "dpkg-query": `#!/usr/bin/env bash
echo "dpkg-query \${*:3}" >>"$CALLS"
if [[ $2 == *Package* ]]; then for p in "\${@:3}"; do [[ " $MISSING " == *" $p "* ]] || echo "$p installed"; done; fi
`,
  "apt-get": `#!/usr/bin/env bash
echo "apt-get $*" >>"$CALLS"
if [[ " $* " == *" install "* ]]; then printf '%s\\n' "$APT_INSTALL_SAYS"; exit "\${APT_INSTALL_EXIT:-0}"; fi
`,
  sudo: '#!/usr/bin/env bash\necho "sudo $*" >>"$CALLS"\nexit 1\n',
  id: '#!/usr/bin/env bash\necho "$UID_SEEN"\n',
  npm: `#!/usr/bin/env bash
echo "npm $*" >>"$CALLS"
if [ "$1" = ci ]; then echo "added 380 packages, and audited 381 packages in 31s"; mkdir -p node_modules; fi
`,
};

// A checkout with setup and what it sources, an interface lock, and the stand-ins. run(args, env)
// runs setup with the stand-ins first in PATH (and, unless noNode, the running Node.js after them)
// and returns its status, output and the recorded calls.
function checkout(t, { noNode = false } = {}) {
  const base = mkdtempSync(join(tmpdir(), "quorvane-setup-"));
  t.after(() => rmSync(base, { recursive: true, force: true }));
  const root = join(base, "checkout");
  for (const name of ["setup", "debian-node.sh", "debian-release.sh", "debian-packages", "node-engines.mjs", "freshness.sh"]) {
    mkdirSync(join(root, "scripts"), { recursive: true });
    copyFileSync(join(scripts, name), join(root, "scripts", name));
  }
  chmodSync(join(root, "scripts", "setup"), 0o755);
  write(join(root, "ui/package-lock.json"), JSON.stringify({ lockfileVersion: 3, packages: { "": { name: "fixture-ui" } } }));
  const bin = join(base, "bin");
  for (const [name, text] of Object.entries(standIns)) if (!(noNode && name === "npm")) write(join(bin, name), text, 0o755);
  // Without Node.js and npm on PATH: only what setup needs before it stops, linked in from the system.
  if (noNode) for (const tool of ["bash", "env", "dirname", "mktemp", "rm", "tail"]) symlinkSync(which(tool), join(bin, tool));
  const calls = join(base, "calls.log");
  const run = (args, env = {}) => {
    rmSync(calls, { force: true });
    const result = spawnSync(which("bash"), [join(root, "scripts/setup"), ...args], {
      encoding: "utf8",
      env: {
        HOME: base,
        TMPDIR: base,
        CALLS: calls,
        UID_SEEN: "1000",
        QUORVANE_OS_RELEASE: join(base, "os-release"),
        PATH: noNode ? bin : `${bin}:${dirname(process.execPath)}:/usr/bin:/bin`,
        ...env,
      },
    });
    const recorded = existsSync(calls) ? readFileSync(calls, "utf8").split("\n").filter(Boolean) : [];
    return { status: result.status, stdout: result.stdout, stderr: result.stderr, calls: recorded };
  };
  const system = (text) => write(join(base, "os-release"), text);
  return { base, root, run, system };
}

function which(tool) {
  for (const dir of ["/usr/bin", "/bin"]) if (existsSync(join(dir, tool))) return join(dir, tool);
  throw new Error(`${tool} not found`);
}

// The names setup asked dpkg-query about in its package check (the call that names cmake).
const askedFor = (calls) => calls.find((line) => line.startsWith("dpkg-query ") && line.includes(" cmake"))?.split(" ").slice(1) ?? [];

test("the table names every package in every supported release, one column each", () => {
  assert.ok(table.releases?.length >= 2, "the release row");
  assert.equal(table.numbers?.length, table.releases.length, "the debian row");
  assert.equal(table.node?.length, table.releases.length, "the node row");
  for (const row of table.rows) assert.equal(row.length, table.releases.length + 1, `the row of ${row[0]}`);
  assert.equal(new Set(table.rows.map((row) => row[0])).size, table.rows.length, "each package once");
  assert.deepEqual(table.releases.slice(0, 2), ["bookworm", "trixie"]);
  assert.deepEqual(table.node.slice(0, 2), ["18.20.4", "20.19.2"]);
});

for (const [index, release] of (table.releases ?? []).entries()) {
  test(`setup asks for ${release}'s own names of its packages`, (t) => {
    const { run, system } = checkout(t);
    system(osRelease(release));
    for (const args of [[], ["--test"]]) {
      const result = run(args);
      assert.equal(result.status, 0, result.stderr);
      const asked = askedFor(result.calls);
      const offered = new Set([...table.packages.values()].map((names) => names[index]));
      for (const name of asked) assert.ok(offered.has(name), `${name} (asked for on ${release}) is not ${release}'s`);
      assert.ok(!asked.includes("-"), asked.join(" "));
      // Boost is the release's own versioned package.
      assert.ok(asked.includes(table.packages.get("boost")[index]), asked.join(" "));
      if (args.length) assert.ok(asked.includes("libgtest-dev") && asked.includes("chromium"), asked.join(" "));
    }
  });
}

test("on a supported release, apt-cache offers every name of its column and its Node.js version", (t) => {
  const found = spawnSync("bash", ["-c", `. "${scripts}/debian-release.sh" && debian_release /etc/os-release "${scripts}/debian-packages" && echo "$REPLY"`], {
    encoding: "utf8",
  });
  const release = found.stdout.trim();
  if (found.status !== 0) return t.skip(`not a supported release: ${found.stdout.trim().split("\n")[0]}`);
  if (spawnSync("bash", ["-c", "command -v apt-cache"]).status !== 0) return t.skip("no apt-cache");
  const index = table.releases.indexOf(release);
  const names = [...new Set([...table.packages.values()].map((row) => row[index]).filter((name) => name !== "-"))];
  const madison = spawnSync("apt-cache", ["madison", ...names], { encoding: "utf8" });
  // One line per version a source offers: "name | version | source". A name no source offers
  // has none (an installed package alone is not offered).
  const lines = madison.stdout.split("\n").map((line) => line.split("|").map((part) => part.trim())).filter((p) => p.length === 3);
  if (lines.length === 0) return t.skip("apt's package lists are empty (apt-get update has not run)");
  const offered = new Set(lines.map(([name]) => name));
  assert.deepEqual(names.filter((name) => !offered.has(name)), [], `${release} offers no such packages`);
  const node = table.node[index];
  const nodeVersions = lines.filter(([name]) => name === "nodejs").map(([, version]) => version);
  assert.ok(
    nodeVersions.some((version) => version === node || new RegExp(`^${node.replaceAll(".", "\\.")}[+~-]`).test(version)),
    `${release}'s nodejs is ${nodeVersions.join(", ")}, the table says ${node}`,
  );
});

test("on a system that is neither release setup says what it found and what it supports, and installs nothing", (t) => {
  const { run, system } = checkout(t);
  const cases = [
    // [os-release, what the message names]
    [osRelease("noble", "Ubuntu 24.04.1 LTS", "ubuntu"), "Ubuntu 24.04.1 LTS (noble)"],
    [osRelease("forky", "Debian GNU/Linux forky/sid"), "Debian GNU/Linux forky/sid (forky)"],
    [null, "does not say what it is (/nonexistent/os-release is missing)"],
  ];
  for (const [text, named] of cases) {
    if (text) system(text);
    const result = run(["--test"], text ? {} : { QUORVANE_OS_RELEASE: "/nonexistent/os-release" });
    assert.equal(result.status, 1, result.stderr);
    assert.ok(result.stderr.includes(named), result.stderr);
    assert.ok(result.stderr.includes("supported: Debian 12 (bookworm) and Debian 13 (trixie)"), result.stderr);
    assert.deepEqual(result.calls, [], "nothing was checked or installed");
  }
});

test("a user without sudo is told every missing package at once, Node.js among them", (t) => {
  const { run, system } = checkout(t, { noNode: true });
  system(osRelease("trixie"));
  const result = run(["--test"], { MISSING: "nodejs npm libboost1.83-dev chromium" });
  assert.equal(result.status, 1, result.stderr);
  const named = result.stderr.split("\n").find((line) => line.startsWith("setup: these Debian packages are missing: "));
  assert.ok(named, result.stderr);
  for (const name of ["nodejs", "npm", "libboost1.83-dev", "chromium"]) assert.ok(named.split(" ").includes(name), named);
  assert.match(result.stderr, /^ {2}apt-get install --no-install-recommends .*nodejs/m);
  assert.ok(!result.calls.some((line) => line.startsWith("apt-get")), result.calls.join("\n"));
});

test("root's failed install shows apt's words and how to go on, and a good one prints a line per step", (t) => {
  const { run, system } = checkout(t);
  system(osRelease("trixie"));
  const env = { UID_SEEN: "0", MISSING: "libboost1.83-dev xdotool" };
  const failed = run(["--test"], {
    ...env,
    APT_INSTALL_SAYS: "E: Package 'libboost1.83-dev' has no installation candidate",
    APT_INSTALL_EXIT: "100",
  });
  assert.equal(failed.status, 1, failed.stderr);
  assert.ok(failed.stderr.includes("E: Package 'libboost1.83-dev' has no installation candidate"), failed.stderr);
  assert.ok(failed.stderr.includes("could not install libboost1.83-dev xdotool"), failed.stderr);
  assert.ok(failed.stderr.includes("run\nsetup: scripts/setup --test again"), failed.stderr);
  // Root ran it: nobody else is asked to.
  assert.doesNotMatch(failed.stderr, /administrator|sudo/, failed.stderr);

  const done = run(["--test"], env);
  assert.equal(done.status, 0, done.stderr);
  assert.ok(done.calls.includes("apt-get install -y -qq --no-install-recommends libboost1.83-dev xdotool"), done.calls.join("\n"));
  assert.ok(done.calls.includes("npm ci --no-audit --no-fund"), done.calls.join("\n"));
  // One line per step: npm's own summary stays in its log.
  const lines = done.stdout.split("\n").filter(Boolean);
  assert.deepEqual(lines.filter((line) => !line.startsWith("setup: ")), [], done.stdout);
  assert.ok(lines.includes("setup: installing the web interface's npm packages"), done.stdout);
});
