// The notices between the header and the panel region: stale hook commands in the agents'
// configurations, and a stored session that could not be checked (an outage keeps the user in);
// and the screen of a tab that is not connected to its application.

import { AlertTriangle, PlugZap, RotateCcw, Unplug, X } from "lucide-react";
import { NOT_RUNNING_TEXT, useConnectionStore } from "../client/connection";
import { useAuthStore } from "../stores/auth";
import { useProjectStore, useStalePathStore, useUiStore, type RepairReport } from "../stores/stores";
import { Button } from "../widgets/button";

export function staleAgentCount(reports: readonly RepairReport[]): number {
  return new Set(reports.map((report) => report.agent_id)).size;
}

export function StalePathBanner() {
  const reports = useStalePathStore((s) => s.reports);
  const dismissed = useStalePathStore((s) => s.dismissed);
  const dismiss = useStalePathStore((s) => s.dismiss);
  const projectId = useProjectStore((s) => s.projectId);
  if (dismissed || reports.length === 0) return null;
  const agents = staleAgentCount(reports);
  const openInstall = () => {
    const ui = useUiStore.getState();
    ui.setHookInstallRequested(true);
    ui.setActivePanel("hook-editor");
  };
  return (
    <div role="alert" className="flex items-start gap-3 border-b border-amber-300 bg-amber-50 px-4 py-2 text-sm text-amber-900 dark:border-amber-700 dark:bg-amber-950 dark:text-amber-100">
      <AlertTriangle className="mt-0.5 h-4 w-4 shrink-0" aria-hidden />
      <div className="flex-1">
        <p className="font-bold">
          Quorvane binary path is stale for {agents} {agents === 1 ? "agent" : "agents"}
        </p>
        <p>Re-install your hooks to update the path.</p>
      </div>
      <Button variant="secondary" size="sm" disabled={!projectId} onClick={openInstall}>
        Open Install Dialog
      </Button>
      <Button variant="ghost" size="icon" aria-label="Dismiss" onClick={dismiss}>
        <X className="h-4 w-4" />
      </Button>
    </div>
  );
}

export function SessionCheckNotice() {
  const reason = useAuthStore((s) => s.verificationError);
  const token = useAuthStore((s) => s.sessionToken);
  if (!reason || !token) return null;
  return (
    <div role="status" className="flex items-center gap-3 border-b border-amber-300 bg-amber-50 px-4 py-2 text-sm text-amber-900 dark:border-amber-700 dark:bg-amber-950 dark:text-amber-100">
      <AlertTriangle className="h-4 w-4 shrink-0" aria-hidden />
      <p className="flex-1">
        Couldn&apos;t verify your sign-in ({reason}). You stay signed in; features that need the gateway may fail until it answers.
      </p>
      <Button variant="outline" size="sm" onClick={() => void useAuthStore.getState().hydrate()}>
        <RotateCcw className="h-3.5 w-3.5" aria-hidden />
        Retry sign-in check
      </Button>
    </div>
  );
}

// The application behind the page has stopped. The page stays as it was, but each start of the
// application serves at a new address, which this tab cannot follow: the notice says so, and how
// many of the changes made in this tab were not kept. Should the same run answer again (a
// passing failure), the tab goes on by itself.
export function notRunningDetail(unsaved: number, uncertain: number): string[] {
  const lines = [
    "This tab cannot follow it to its next start: each start opens at a new address, the one it prints (\u201cOpen Quorvane at \u2026\u201d). Open that address then.",
  ];
  if (unsaved > 0) lines.push(`${unsaved} ${unsaved === 1 ? "change" : "changes"} made here ${unsaved === 1 ? "was" : "were"} not saved.`);
  if (uncertain > 0) {
    lines.push(`${uncertain} ${uncertain === 1 ? "change was" : "changes were"} cut off when Quorvane stopped and may not have been saved.`);
  }
  lines.push("Changes you make in this tab now are not saved.");
  return lines;
}

export function NotRunningNotice() {
  const reachable = useConnectionStore((s) => s.reachable);
  const unsaved = useConnectionStore((s) => s.unsaved);
  const uncertain = useConnectionStore((s) => s.uncertain);
  if (reachable) return null;
  return (
    <div
      role="alert"
      data-testid="not-running"
      className="flex items-center gap-3 border-b border-red-300 bg-red-50 px-4 py-2 text-sm text-red-900 dark:border-red-800 dark:bg-red-950 dark:text-red-100"
    >
      <PlugZap className="h-4 w-4 shrink-0" aria-hidden />
      <p className="flex-1">
        <span className="font-bold">{NOT_RUNNING_TEXT}.</span> {notRunningDetail(unsaved, uncertain).join(" ")}
      </p>
    </div>
  );
}

// A tab opened without the launch address's token (a bookmark, a retyped address), or kept from
// an earlier run of the application after a reload: nothing in it can reach the application, so
// it offers nothing but the way to a tab that can.
export function NotConnectedScreen() {
  const origin = typeof window === "undefined" ? "http://127.0.0.1:<port>" : window.location.origin;
  return (
    <main className="flex h-screen w-screen items-center justify-center p-6" data-testid="not-connected">
      <div className="flex max-w-xl flex-col gap-4 rounded-lg border bg-card p-6 text-card-foreground shadow-sm">
        <div className="flex items-center gap-3">
          <Unplug className="h-5 w-5 shrink-0 text-muted-foreground" aria-hidden />
          <h1 className="text-lg font-semibold">This tab is not connected to Quorvane</h1>
        </div>
        <p className="text-sm">
          Quorvane answers only the page it opened, through an address that carries its key. This tab was opened without it (a
          bookmark or a retyped address), or Quorvane has started again since this tab was loaded.
        </p>
        <p className="text-sm">
          Open the address Quorvane printed when it started, the line beginning <q>Open Quorvane at</q> in the terminal that
          started it:
        </p>
        <p className="break-all rounded-md bg-muted px-3 py-2 font-mono text-sm">{origin}/#token=…</p>
        <p className="text-sm text-muted-foreground">
          The Quorvane launcher opens that address for you. You can close this tab.
        </p>
      </div>
    </main>
  );
}
