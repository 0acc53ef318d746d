// A small source tree of the tests' own in a temporary folder, and one of the repository's
// checking scripts run over it: the checks' tests plant the faults they look for.
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

// The path of a script under scripts/.
export function repositoryScript(name) {
  return resolve(dirname(fileURLToPath(import.meta.url)), "../../scripts", name);
}

// Writes each file (path relative to the tree's root, and its text) and returns the root.
export function writeTree(prefix, files) {
  const root = mkdtempSync(join(tmpdir(), prefix));
  for (const [path, text] of Object.entries(files)) {
    mkdirSync(dirname(join(root, path)), { recursive: true });
    writeFileSync(join(root, path), text);
  }
  return root;
}

// Runs the Perl script over the tree, then removes the tree.
export function runScript(script, root) {
  const run = spawnSync("perl", [script, root], { encoding: "utf8" });
  rmSync(root, { recursive: true, force: true });
  return run;
}
