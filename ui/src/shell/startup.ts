// What the shell does when it mounts, before and whatever the sign-in gate shows: the session
// check, the backend's health, the stored project's existence and activation, and the backend
// events with their reactions (store updates, stale cached data, toasts, the stale-path notice).
// Every subscription is made in one go, so events the backend hands to a new listener at once
// (a damaged database found at start-up) reach their reaction; all end when the shell unmounts.

import { useEffect } from "react";
import { useQueryClient, type QueryClient } from "@tanstack/react-query";
import { ApiError } from "../client/api";
import { subscribe, invokeCommand, type UnlistenFn } from "../client/bridge";
import { useConnectionStore } from "../client/connection";
import { getProject } from "../client/endpoints";
import { chooseWithDesktopDialog } from "../client/folders";
import { failureText, logger } from "../client/logger";
import { useAuthStore } from "../stores/auth";
import {
  requestActivation,
  useAuthErrorStore,
  useHealthStore,
  useProjectStore,
  useStalePathStore,
} from "../stores/stores";
import {
  readCorruptionAlert,
  readDriftFindings,
  readHealthStatus,
  readMissingFolders,
  readReconciledTotal,
  readRepairReports,
  readSidecarStatusEvent,
  type CorruptionAlert,
  type DriftFinding,
  type MissingFolder,
} from "../client/records";
import { showToast } from "../widgets/toast";
import { SUPPORT_EMAIL } from "./buildInfo";


export async function loadHealth(): Promise<void> {
  const health = useHealthStore.getState();
  try {
    const status = readHealthStatus(await invokeCommand("get_health_status"));
    health.setGatewayConfigured(status.gateway_configured);
    health.setClerkConfigured(status.clerk_configured);
    health.applySidecarEvent({ status: status.sidecar_status, message: null, restart_count: 0, will_restart: false });
  } catch {
    health.setGatewayConfigured(false);
    health.setClerkConfigured(false);
  }
}

export function reconciledText(total: number): string {
  return `${total} ${total === 1 ? "change" : "changes"} reconciled since last open.`;
}

export function driftToast(entries: readonly DriftFinding[]): { title: string; description: string } | null {
  if (entries.length === 0) return null;
  const summary = entries[0].summary || "Spec drift detected.";
  const more = entries.length - 1;
  return {
    title: entries.length === 1 ? "Drift detected" : `${entries.length} drift issues detected`,
    description: more > 0 ? `${summary} (+${more} more)` : summary,
  };
}

export function corruptionToast(alert: CorruptionAlert): { title: string; description: string; database: string; hasBackup: boolean } {
  const database = alert.database ?? "unknown";
  const backup = alert.backup_path || null;
  const contact = `Contact ${SUPPORT_EMAIL} for recovery help.`;
  return {
    title: `Database corruption detected (${database})`,
    description: backup ? `A backup exists at ${backup}. ${contact}` : contact,
    database,
    hasBackup: backup !== null,
  };
}

// The start-up notice of projects whose folder is gone (moved or deleted while the application
// was closed): one toast per project, naming it and its old folder.
export function missingFolderToasts(folders: readonly MissingFolder[]): { projectId: string; title: string; description: string }[] {
  const toasts: { projectId: string; title: string; description: string }[] = [];
  for (const record of folders) {
    if (!record.project_id) continue;
    const name = record.name || record.project_id;
    const path = record.path;
    toasts.push({
      projectId: record.project_id,
      title: `The folder of project "${name}" is gone`,
      description: `${path ? `${path} no longer exists. ` : ""}If you moved it, choose its new folder: its hooks and agent files work again from there.`,
    });
  }
  return toasts;
}

// Gives the project the folder the user picks in the desktop's dialog.
async function chooseNewFolder(projectId: string): Promise<void> {
  try {
    const choice = await chooseWithDesktopDialog();
    if (choice.kind === "no-dialog") {
      showToast.plain("No folder dialog on this desktop: connect the new folder from the project's import page.");
      return;
    }
    if (choice.kind !== "chosen") return;
    // What the agents that followed the folder still need from the user (Codex's trust there).
    const notes = await invokeCommand<string[] | null>("set_project_path", { projectId, path: choice.path });
    showToast.success(`Project folder set to ${choice.path}`);
    for (const note of notes ?? []) showToast.warning(note);
  } catch (failure) {
    logger.error("ui::project", "setting the project folder failed", { error: failureText(failure) });
    showToast.error(`Setting the project folder failed: ${failureText(failure)}`);
  }
}

export function signInErrorText(payload: unknown): string {
  return typeof payload === "string" ? payload.slice(0, 200) : "";
}

function markChangesStale(qc: QueryClient): void {
  void qc.invalidateQueries({ queryKey: ["changes"] });
  void qc.invalidateQueries({ queryKey: ["changeSummary"] });
}

// Subscribes to every backend event the shell reacts to; answers the function that ends them.
export function subscribeShellEvents(qc: QueryClient): UnlistenFn {
  const ends: UnlistenFn[] = [];

  // The two change listeners are one set, renewed each time the sidecar comes (back) up.
  let changeSet: UnlistenFn[] = [];
  const renewChangeListeners = () => {
    for (const end of changeSet) end();
    changeSet = [
      subscribe("change-classified", () => markChangesStale(qc)),
      subscribe("changes-reconciled", () => markChangesStale(qc)),
    ];
  };
  renewChangeListeners();
  let lastRunning = false;

  ends.push(
    subscribe("sidecar-status-changed", ({ payload }) => {
      const event = readSidecarStatusEvent(payload);
      if (!event) return;
      useHealthStore.getState().applySidecarEvent(event);
      const running = event.status === "running";
      if (running && !lastRunning) renewChangeListeners();
      lastRunning = running;
    }),
    subscribe("changes-reconciled", ({ payload }) => {
      const total = readReconciledTotal(payload);
      if (total > 0) showToast.plain(reconciledText(total));
    }),
    subscribe("drift-detected", ({ payload }) => {
      const toast = driftToast(readDriftFindings(payload));
      if (toast) showToast.warning(toast.title, { description: toast.description });
    }),
    subscribe("db-corruption-detected", ({ payload }) => {
      const toast = corruptionToast(readCorruptionAlert(payload));
      logger.error("ui::db", "database corruption detected", { database: toast.database, has_backup: toast.hasBackup });
      showToast.error(toast.title, { description: toast.description, duration: Infinity });
    }),
    subscribe("project-folder-missing", ({ payload }) => {
      for (const toast of missingFolderToasts(readMissingFolders(payload))) {
        logger.warn("ui::project", "project folder is gone", { project_id: toast.projectId });
        showToast.error(toast.title, {
          description: toast.description,
          duration: Infinity,
          action: { label: "Choose new folder", onClick: () => void chooseNewFolder(toast.projectId) },
        });
      }
    }),
    subscribe("hook-stale-paths", ({ payload }) => {
      if (Array.isArray(payload)) useStalePathStore.getState().setReports(readRepairReports(payload));
    }),
    subscribe("clerk-auth-success", () => {
      useAuthErrorStore.getState().clearError();
      void useAuthStore.getState().hydrate();
    }),
    subscribe("clerk-auth-error", ({ payload }) => {
      const text = signInErrorText(payload);
      logger.error("ui::auth", "Clerk auth error", { error: text });
      showToast.error(`Sign-in failed. Please try again or contact ${SUPPORT_EMAIL}.${text ? ` (${text})` : ""}`);
      useAuthErrorStore.getState().setError(text);
    }),
  );
  return () => {
    for (const end of changeSet) end();
    for (const end of ends) end();
  };
}

// Drops a stored selection the backend no longer knows (404); anything else keeps it.
export async function checkStoredProject(projectId: string): Promise<void> {
  try {
    await getProject(projectId);
  } catch (failure) {
    if (!(failure instanceof ApiError) || failure.status !== 404) return;
    if (useProjectStore.getState().projectId !== projectId) return;
    logger.warn("ui::app", "stale project cleared", { project_id: projectId });
    useProjectStore.getState().clearProject();
  }
}

export function useShellStartup(): void {
  const qc = useQueryClient();
  const projectId = useProjectStore((state) => state.projectId);

  useEffect(() => {
    void useAuthStore.getState().hydrate();
    void loadHealth();
    // The stored selection is activated once at start; later changes activate through the store.
    const stored = useProjectStore.getState().projectId;
    if (stored) requestActivation({ projectId: stored });
    return subscribeShellEvents(qc);
  }, [qc]);

  useEffect(() => {
    if (projectId) void checkStoredProject(projectId);
  }, [projectId]);

  // The application came back after a stop: it knows nothing of this page's selection, so the
  // selected project is activated again, the health read anew and every cached read refreshed.
  const reconnects = useConnectionStore((state) => state.reconnects);
  useEffect(() => {
    if (reconnects === 0) return;
    logger.info("ui::connection", "application answers again; page reconnected", { reconnects });
    void loadHealth();
    const stored = useProjectStore.getState().projectId;
    if (stored) requestActivation({ projectId: stored });
    void qc.invalidateQueries();
  }, [reconnects, qc]);
}

