// What the codebase scan would send to the language model, and the redaction of secret-like
// values before anything is sent. The scan result is kept in its redacted form only, so what the
// user confirms is exactly what leaves the machine.

// The scan result is arbitrary JSON from the scanner, walked as it is.
import { isJsonObject as isRecord, type JsonObject } from "../../client/records";

export const REDACTED = "[REDACTED]";

// Names of settings whose values are secrets.
const SECRET_NAME = String.raw`[A-Za-z0-9_.-]*(?:secret|token|passw(?:or)?d|pwd|api[_-]?key|apikey|access[_-]?key|private[_-]?key|client[_-]?secret|credential)[A-Za-z0-9_.-]*`;

interface Rule {
  pattern: RegExp;
  replace: (match: string, ...groups: string[]) => string;
}

const RULES: Rule[] = [
  // A whole private key block.
  {
    pattern: /-----BEGIN [A-Z ]*PRIVATE KEY-----[\s\S]*?(?:-----END [A-Z ]*PRIVATE KEY-----|$)/g,
    replace: () => REDACTED,
  },
  // Authorization headers, whatever their scheme.
  { pattern: /(\bAuthorization\b["']?\s*[:=]\s*["']?)[^"'\r\n]+/gi, replace: (_m, head) => `${head}${REDACTED}` },
  // Bearer credentials anywhere.
  { pattern: /(\bBearer\s+)[A-Za-z0-9\-._~+/]{8,}=*/g, replace: (_m, head) => `${head}${REDACTED}` },
  // Assignments and members named like secrets: KEY=value, key: value, "key": "value".
  {
    pattern: new RegExp(String.raw`((?:^|[\s{,;(])["']?${SECRET_NAME}["']?\s*(?::|=|:=)\s*)(["']?)([^\s"',;}]+)\2`, "gim"),
    replace: (_m, head, quote) => `${head}${quote}${REDACTED}${quote}`,
  },
  // Well-known token shapes.
  { pattern: /\b(?:sk|rk|pk)-(?:live-|test-|proj-|ant-)?[A-Za-z0-9_-]{16,}\b/g, replace: () => REDACTED },
  { pattern: /\b(?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]{20,}\b|\bgithub_pat_[A-Za-z0-9_]{20,}\b/g, replace: () => REDACTED },
  { pattern: /\bxox[abprs]-[A-Za-z0-9-]{10,}\b/g, replace: () => REDACTED },
  { pattern: /\b(?:AKIA|ASIA)[0-9A-Z]{16}\b/g, replace: () => REDACTED },
  { pattern: /\bAIza[0-9A-Za-z_-]{35}\b/g, replace: () => REDACTED },
  { pattern: /\beyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\b/g, replace: () => REDACTED },
];

// Every assignment of an environment file is a secret until shown otherwise.
const ENV_ASSIGNMENT = /^(\s*(?:export\s+)?[A-Za-z_][A-Za-z0-9_.]*\s*=\s*)(.*)$/gm;

export function isEnvFile(path: string): boolean {
  const name = path.split(/[\\/]/).pop() ?? path;
  return /^\.env(\..*)?$/i.test(name) || /\.env$/i.test(name);
}

export interface Redacted {
  text: string;
  count: number;
}

export function redactSecrets(input: string, envFile = false): Redacted {
  let count = 0;
  let text = input;
  if (envFile) {
    text = text.replace(ENV_ASSIGNMENT, (whole, head: string, value: string) => {
      if (value.trim() === "" || value.trim() === REDACTED) return whole;
      count++;
      return `${head}${REDACTED}`;
    });
  }
  for (const rule of RULES) {
    text = text.replace(rule.pattern, (...args) => {
      const match = args[0] as string;
      const replaced = rule.replace(match, ...(args.slice(1, -2) as string[]));
      if (replaced !== match) count++;
      return replaced;
    });
  }
  return { text, count };
}

// A scan result with every text redacted (files of the environment kind wholly), and how many
// values were hidden.
export function redactScanResult(scan: unknown): { result: unknown; count: number } {
  let count = 0;
  const walk = (value: unknown, path: string): unknown => {
    if (typeof value === "string") {
      const redacted = redactSecrets(value, isEnvFile(path));
      count += redacted.count;
      return redacted.text;
    }
    if (Array.isArray(value)) return value.map((item) => walk(item, path));
    if (isRecord(value)) {
      const out: JsonObject = {};
      for (const [key, item] of Object.entries(value)) out[key] = walk(item, key);
      return out;
    }
    return value;
  };
  const result = walk(scan, "");
  return { result, count };
}

export interface OutgoingFile {
  name: string;
  bytes: number;
}

const byteLength = (text: string) => new TextEncoder().encode(text).length;

// The pieces of a scan result as the user sees them before confirming: the directory tree, each
// file sent under its path, and each agent-instruction file inside the gathered text.
export function outgoingFiles(scan: unknown): OutgoingFile[] {
  if (!isRecord(scan)) return [];
  const files: OutgoingFile[] = [];
  if (typeof scan.directory_tree === "string" && scan.directory_tree !== "") {
    files.push({ name: "Directory tree", bytes: byteLength(scan.directory_tree) });
  }
  for (const member of ["selected_file_contents", "imported_context"]) {
    const value = scan[member];
    if (isRecord(value)) {
      for (const [name, content] of Object.entries(value)) files.push({ name, bytes: byteLength(typeof content === "string" ? content : JSON.stringify(content)) });
    } else if (typeof value === "string" && value !== "") {
      const parts = value.split(/^--- (.+) ---$/m);
      if (parts.length === 1) {
        files.push({ name: member.replace(/_/g, " "), bytes: byteLength(value) });
      } else {
        for (let i = 1; i < parts.length; i += 2) files.push({ name: parts[i], bytes: byteLength(parts[i + 1] ?? "") });
      }
    }
  }
  return files;
}

export function formatBytes(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  return `${(bytes / 1024).toFixed(1)} KB`;
}
