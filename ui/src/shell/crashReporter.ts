// The crash-report client. No crash-report service is configured for this application, so the
// client records what it would send and sends nothing; what it would send is already cleaned:
// every "token=..." in a breadcrumb's address (up to the next "&" or the end) reads
// "token=[REDACTED]", so access_token=... and a second token in the same address are covered too.

import { failureText, type LogFields } from "../client/logger";

export const RELEASE = "quorvane@0.1.43";
export const COHORT = "beta_2026_05";
export const MAX_BREADCRUMBS = 100;
// Trace headers go only to the local API.
export const TRACE_TARGETS = [/^http:\/\/localhost:\d+/, /^http:\/\/127\.0\.0\.1:\d+/];

export interface Breadcrumb {
  category?: string;
  message?: string;
  // The fields of the log line or request the breadcrumb stands for.
  data?: LogFields;
}

export interface CrashEvent {
  event_id: string;
  message: string;
  tags: Record<string, string>;
  breadcrumbs: Breadcrumb[];
}

// Every occurrence, not only the first.
export function redactTokens(text: string): string {
  return text.replace(/token=[^&]*/g, "token=[REDACTED]");
}

export function redactEvent(event: CrashEvent): CrashEvent {
  return {
    ...event,
    message: redactTokens(event.message),
    breadcrumbs: event.breadcrumbs.map((crumb) =>
      crumb.data && typeof crumb.data.url === "string"
        ? { ...crumb, data: { ...crumb.data, url: redactTokens(crumb.data.url) } }
        : crumb,
    ),
  };
}

interface ReporterState {
  started: boolean;
  environment: string;
  tags: Record<string, string>;
  breadcrumbs: Breadcrumb[];
  // What would have been sent, newest last (kept for inspection; never leaves the page).
  outbox: CrashEvent[];
}

const reporter: ReporterState = { started: false, environment: "production", tags: {}, breadcrumbs: [], outbox: [] };

export function startCrashReporter(): void {
  if (reporter.started) return;
  reporter.started = true;
  reporter.environment = "production";
  reporter.tags = { cohort: COHORT };
}

export function addBreadcrumb(crumb: Breadcrumb): void {
  reporter.breadcrumbs.push(crumb);
  if (reporter.breadcrumbs.length > MAX_BREADCRUMBS) reporter.breadcrumbs.splice(0, reporter.breadcrumbs.length - MAX_BREADCRUMBS);
}

function newEventId(): string {
  const bytes = new Uint8Array(16);
  if (typeof crypto !== "undefined" && crypto.getRandomValues) crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

// Records the error as an event (tags of the call added to the global ones) and answers its id.
export function captureException(error: unknown, tags: Record<string, string> = {}): string {
  const message = failureText(error);
  const event = redactEvent({
    event_id: newEventId(),
    message,
    tags: { ...reporter.tags, ...tags },
    breadcrumbs: [...reporter.breadcrumbs],
  });
  reporter.outbox.push(event);
  return event.event_id;
}

export function pendingCrashEvents(): readonly CrashEvent[] {
  return reporter.outbox;
}

export function resetCrashReporterForTests(): void {
  reporter.started = false;
  reporter.tags = {};
  reporter.breadcrumbs = [];
  reporter.outbox = [];
}
