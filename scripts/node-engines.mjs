// Checks a Node.js version (the running one unless --node names another) against the Node.js
// versions that the packages of an npm lock file declare they work with ("engines"), and names
// every package whose range it is outside of.
//   node scripts/node-engines.mjs [--node VERSION] ui/package-lock.json
// Exit status 0 when every range holds, 1 (with one line per package on standard error) when
// one does not. Optional packages are left out: npm skips those it cannot use.
//
// Ranges are read as npm reads them, for the forms lock files carry: comparators (>=, >, <=, <,
// =), caret and tilde ranges, partial and x versions, hyphen ranges, alternatives joined by ||.
import { readFileSync } from "node:fs";
import { pathToFileURL } from "node:url";

// [major, minor, patch] of a version ("v18.20.4", "18.20.4-pre"); null for an unreadable one.
function parseVersion(text) {
  const match = /^v?(\d+)\.(\d+)\.(\d+)/.exec(text.trim());
  return match ? match.slice(1, 4).map(Number) : null;
}

function compare(a, b) {
  for (let i = 0; i < 3; i++) if (a[i] !== b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

// The numbers given in a partial version ("18", "18.2", "18.x", "*"): a list of 0 to 3 numbers.
function parsePartial(text) {
  const parts = text.replace(/^v/, "").split(/[-+]/)[0].split(".");
  const numbers = [];
  for (const part of parts) {
    if (part === "" || part === "x" || part === "X" || part === "*") break;
    if (!/^\d+$/.test(part)) throw new Error(`unreadable version "${text}"`);
    numbers.push(Number(part));
  }
  return numbers.slice(0, 3);
}

const filled = (numbers) => [numbers[0] ?? 0, numbers[1] ?? 0, numbers[2] ?? 0];

// The first version above everything a partial version stands for ("18.2" -> 18.3.0).
function pastPartial(numbers) {
  const out = filled(numbers);
  out[numbers.length - 1] += 1;
  for (let i = numbers.length; i < 3; i++) out[i] = 0;
  return out;
}

// One comparator as a list of [operator, version] bounds that must all hold.
function bounds(operator, text) {
  const numbers = parsePartial(text);
  if (numbers.length === 0) return operator === "<" || operator === ">" ? [["<", [0, 0, 0]]] : [];
  const low = filled(numbers);
  switch (operator) {
    case ">=":
      return [[">=", low]];
    case ">":
      return numbers.length === 3 ? [[">", low]] : [[">=", pastPartial(numbers)]];
    case "<":
      return [["<", low]];
    case "<=":
      return numbers.length === 3 ? [["<=", low]] : [["<", pastPartial(numbers)]];
    case "~":
      return [[">=", low], ["<", pastPartial(numbers.length === 1 ? numbers : numbers.slice(0, 2))]];
    case "^": {
      // Up to the next change of the first non-zero number given.
      let keep = numbers.findIndex((n) => n !== 0);
      if (keep === -1) keep = numbers.length - 1;
      return [[">=", low], ["<", pastPartial(numbers.slice(0, keep + 1))]];
    }
    default:
      return numbers.length === 3 ? [["=", low]] : [[">=", low], ["<", pastPartial(numbers)]];
  }
}

function holds([operator, bound], version) {
  const order = compare(version, bound);
  return { ">=": order >= 0, ">": order > 0, "<": order < 0, "<=": order <= 0, "=": order === 0 }[operator];
}

// Whether `version` ([major, minor, patch]) is inside `range`.
export function satisfies(version, range) {
  return range.split("||").some((alternative) => {
    const text = alternative.trim().replace(/(>=|<=|>|<|=|\^|~)\s+/g, "$1");
    if (text === "" || text === "*") return true;
    const hyphen = /^(\S+)\s+-\s+(\S+)$/.exec(text);
    const comparators = hyphen ? [`>=${hyphen[1]}`, `<=${hyphen[2]}`] : text.split(/\s+/);
    return comparators.every((comparator) => {
      const [, operator, rest] = /^(>=|<=|>|<|=|\^|~>?|)(.*)$/.exec(comparator);
      return bounds(operator.replace("~>", "~"), rest).every((bound) => holds(bound, version));
    });
  });
}

// The packages of a lock file whose "engines.node" range leaves `version` out, as
// [{ name, version, range }].
export function unsupported(lock, version) {
  const out = [];
  for (const [path, entry] of Object.entries(lock.packages ?? {})) {
    const range = entry.engines?.node;
    if (!path || entry.optional || typeof range !== "string") continue;
    if (!satisfies(version, range)) {
      out.push({ name: path.replace(/^.*node_modules\//, ""), version: entry.version, range });
    }
  }
  return out;
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? "").href) {
  const args = process.argv.slice(2);
  let nodeVersion = process.version;
  if (args[0] === "--node") {
    nodeVersion = args[1] ?? "";
    args.splice(0, 2);
  }
  const parsed = parseVersion(nodeVersion);
  if (!parsed || args.length !== 1) {
    console.error("usage: node-engines.mjs [--node VERSION] LOCK_FILE");
    process.exit(2);
  }
  const lockPath = args[0];
  const lock = JSON.parse(readFileSync(lockPath, "utf8"));
  const failing = unsupported(lock, parsed);
  if (failing.length > 0) {
    console.error(`setup: Node.js ${nodeVersion} is outside the range these locked npm packages need:`);
    for (const { name, version, range } of failing) console.error(`  ${name}@${version} needs node ${range}`);
    console.error(`setup: install a Node.js in those ranges, or lock versions that support ${nodeVersion} (${lockPath})`);
    process.exit(1);
  }
}
