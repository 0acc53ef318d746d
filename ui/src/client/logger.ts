// The interface's logger: every line goes into the application's own log through the command
// `log_from_frontend` (target "quorvane::frontend" there, with the page's target as `js_target`).
// Logging never waits and never fails towards the caller; only when the command fails is the
// line written to the browser console, with the console method of the same level.

import { invokeCommand } from "./bridge";

export type LogLevel = "error" | "warn" | "info" | "debug" | "trace";
export type LogFields = Record<string, unknown>;

function toConsole(level: LogLevel, target: string, message: string, fields?: LogFields): void {
  try {
    const method = level === "trace" ? "debug" : level;
    const write = (console as unknown as Record<string, unknown>)[method];
    if (typeof write === "function") write.call(console, `[${target}] ${message}`, fields);
  } catch {
    // the line is lost
  }
}

// A "token=..." inside any logged text (an address with a token in its query, an error that
// quotes one) never reaches the log: every occurrence reads "token=[REDACTED]".
export function redactTokenText(text: string): string {
  return text.replace(/token=[^&\s"']*/g, "token=[REDACTED]");
}

function redactValue(value: unknown, depth = 0): unknown {
  if (typeof value === "string") return redactTokenText(value);
  if (depth > 4 || value === null || typeof value !== "object") return value;
  if (Array.isArray(value)) return value.map((item) => redactValue(item, depth + 1));
  return Object.fromEntries(Object.entries(value as Record<string, unknown>).map(([k, v]) => [k, redactValue(v, depth + 1)]));
}

function write(level: LogLevel, target: string, rawMessage: string, rawFields?: LogFields): void {
  const message = redactTokenText(rawMessage);
  const fields = rawFields === undefined ? undefined : (redactValue(rawFields) as LogFields);
  try {
    invokeCommand("log_from_frontend", { level, target, message, fields: fields ?? null }).catch(() =>
      toConsole(level, target, message, fields),
    );
  } catch {
    toConsole(level, target, message, fields);
  }
}

export const logger = {
  error: (target: string, message: string, fields?: LogFields) => write("error", target, message, fields),
  warn: (target: string, message: string, fields?: LogFields) => write("warn", target, message, fields),
  info: (target: string, message: string, fields?: LogFields) => write("info", target, message, fields),
  debug: (target: string, message: string, fields?: LogFields) => write("debug", target, message, fields),
  trace: (target: string, message: string, fields?: LogFields) => write("trace", target, message, fields),
};

// The text of a failure, for the log's `error` field and for what the page shows: commands
// reject with plain texts, requests with error objects. With a fallback, a failure without a text
// of its own (an empty message, a value that is neither an error nor a text) reads as the fallback.
export function failureText(failure: unknown, fallback?: string): string {
  if (fallback === undefined) return failure instanceof Error ? failure.message : String(failure);
  if (failure instanceof Error && failure.message) return failure.message;
  if (typeof failure === "string" && failure) return failure;
  return fallback;
}
