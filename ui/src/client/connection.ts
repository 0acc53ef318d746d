// Whether the application behind this page is answering. The page is served by the application
// itself, at an address that lasts one run (each start serves at a new one), so when it stops
// the page stays open but cannot follow it to its next start: a request that cannot reach it (a
// network failure, not an error answer) marks it gone. While it is gone the query cache holds
// its reads (nothing retries on its own), a write fails at once and the user is told it was not
// saved (or, cut off in flight, that it may not have been: `AppUnreachableError.cutOff`), the
// shell shows "Quorvane is not running" with what this tab can still do, and the health address
// is asked every PROBE_MS. The first answer marks it back (the same run answering again after a
// passing failure): held reads run, and everyone waiting on whenReachable (the event streams, the
// topology stream, the shell's re-activation of the selected project) goes on. Nothing here
// holds a token: the health route is unguarded. Whoever answers again proves itself before it
// hears the page's session (pageSession).

import { onlineManager } from "@tanstack/react-query";
import { create } from "zustand";

export const PROBE_MS = 1000;
export const HEALTH_PATH = "/api/v1/health";
export const NOT_RUNNING_TEXT = "Quorvane is not running";

// The error a request raises when the application could not be reached. `cutOff`: the request
// had gone out when the connection failed, so the application may have received it; otherwise it
// never left the page. `reason`: the failure of the request itself, for the log.
export class AppUnreachableError extends Error {
  readonly cutOff: boolean;
  readonly reason: unknown;
  constructor(cutOff = false, reason?: unknown) {
    super(NOT_RUNNING_TEXT);
    this.name = "AppUnreachableError";
    this.cutOff = cutOff;
    this.reason = reason;
  }
}

export function isUnreachable(failure: unknown): boolean {
  return failure instanceof AppUnreachableError;
}

// A failure of fetch itself (no answer at all), as opposed to an abort or an error answer.
export function isNetworkFailure(failure: unknown): boolean {
  return failure instanceof TypeError;
}

interface ConnectionState {
  reachable: boolean;
  // How many times the application came back since the page loaded.
  reconnects: number;
  // Writes of this tab that failed because the application could not be reached: never sent,
  // and cut off in flight.
  unsaved: number;
  uncertain: number;
}

export const useConnectionStore = create<ConnectionState>(() => ({ reachable: true, reconnects: 0, unsaved: 0, uncertain: 0 }));

// A write failed for want of the application: counted for the notice, which says so for as long
// as the application is away.
export function recordUnsavedWrite(failure: AppUnreachableError): void {
  useConnectionStore.setState((state) =>
    failure.cutOff ? { uncertain: state.uncertain + 1 } : { unsaved: state.unsaved + 1 },
  );
}

let waiting: Array<() => void> = [];
let probing = false;

function markReachable(): void {
  if (useConnectionStore.getState().reachable) return;
  useConnectionStore.setState((state) => ({ reachable: true, reconnects: state.reconnects + 1, unsaved: 0, uncertain: 0 }));
  onlineManager.setOnline(true);
  const woken = waiting;
  waiting = [];
  for (const wake of woken) wake();
}

async function answersHealth(): Promise<boolean> {
  try {
    const response = await fetch(HEALTH_PATH, { cache: "no-store" });
    return response.ok;
  } catch {
    return false;
  }
}

async function probeUntilBack(): Promise<void> {
  if (probing) return;
  probing = true;
  try {
    while (!useConnectionStore.getState().reachable) {
      await new Promise((resolve) => setTimeout(resolve, PROBE_MS));
      if (await answersHealth()) markReachable();
    }
  } finally {
    probing = false;
  }
}

// A request could not reach the application: hold everything until it answers again.
export function reportUnreachable(): void {
  if (useConnectionStore.getState().reachable) {
    useConnectionStore.setState({ reachable: false });
    onlineManager.setOnline(false);
  }
  void probeUntilBack();
}

// A stream that was connected ended without being asked to: the application may have stopped,
// or only that stream closed. One health probe tells which.
export async function checkReachable(): Promise<boolean> {
  if (!useConnectionStore.getState().reachable) return false;
  if (await answersHealth()) return true;
  reportUnreachable();
  return false;
}

export function isReachableNow(): boolean {
  return useConnectionStore.getState().reachable;
}

// Resolves at once while the application answers, else when it answers again.
export function whenReachable(): Promise<void> {
  if (useConnectionStore.getState().reachable) return Promise.resolve();
  return new Promise((resolve) => waiting.push(resolve));
}

export function resetConnectionForTests(): void {
  useConnectionStore.setState({ reachable: true, reconnects: 0, unsaved: 0, uncertain: 0 });
  onlineManager.setOnline(true);
  waiting = [];
  probing = false;
}
