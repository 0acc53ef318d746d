// The shell's cross-screen stores: what the user selected, what the header shows about the
// backend's health, the stale hook path notice and the sign-in screen's error box. Each
// operation sets exactly its fields. The project and workspace selections start from local
// storage, read once at page load; the project selection is also handed to the application
// through `set_active_project` / `clear_active_project`, without waiting and without undoing
// the selection when the command fails, one change at a time.

import { create } from "zustand";
import { invokeCommand } from "../client/bridge";
import { failureText, logger } from "../client/logger";
import {
  PROJECT_ID_KEY,
  PROJECT_NAME_KEY,
  WORKSPACE_ID_KEY,
  WORKSPACE_NAME_KEY,
  readLocal,
  removeLocal,
  writeLocal,
} from "./storageKeys";
import type { RepairReport, SidecarStatus, SidecarStatusEvent } from "../client/records";

export type PanelId = string;
export type VersionHistoryTab = "history" | "drift";

interface UiState {
  activePanel: PanelId;
  selectedPhaseId: string | null;
  selectedTaskId: string | null;
  selectedDecisionId: string | null;
  sidebarOpen: boolean;
  versionHistoryTab: VersionHistoryTab;
  // Set by the stale hook path notice: the hook editor opens its install dialog and clears it.
  hookInstallRequested: boolean;
  setHookInstallRequested: (requested: boolean) => void;
  setActivePanel: (panel: PanelId) => void;
  setSelectedPhaseId: (id: string | null) => void;
  setSelectedTaskId: (id: string | null) => void;
  setSelectedDecisionId: (id: string | null) => void;
  toggleSidebar: () => void;
  setVersionHistoryTab: (tab: VersionHistoryTab) => void;
}

export const useUiStore = create<UiState>()((set) => ({
  activePanel: "dashboard",
  selectedPhaseId: null,
  selectedTaskId: null,
  selectedDecisionId: null,
  sidebarOpen: true,
  versionHistoryTab: "history",
  hookInstallRequested: false,
  setHookInstallRequested: (hookInstallRequested) => set({ hookInstallRequested }),
  setActivePanel: (activePanel) => set({ activePanel }),
  setSelectedPhaseId: (selectedPhaseId) => set({ selectedPhaseId }),
  setSelectedTaskId: (selectedTaskId) => set({ selectedTaskId }),
  setSelectedDecisionId: (selectedDecisionId) => set({ selectedDecisionId }),
  toggleSidebar: () => set((state) => ({ sidebarOpen: !state.sidebarOpen })),
  setVersionHistoryTab: (versionHistoryTab) => set({ versionHistoryTab }),
}));

export interface PendingImport {
  projectId: string;
  scanId: string;
}

interface ProjectState {
  projectId: string | null;
  projectName: string | null;
  pendingImport: PendingImport | null;
  setProject: (id: string, name: string) => void;
  setProjectName: (name: string) => void;
  clearProject: () => void;
  setPendingImport: (value: PendingImport | null) => void;
}

// The backend's active project follows the selection one change at a time: while an activation
// (or deactivation) runs, further changes only replace the one waiting, so the last selection is
// always the last one the backend hears, and switching quickly never leaves the backend watching
// a project the page no longer shows.
type ActivationTarget = { projectId: string } | null;
let activationRunning = false;
let activationWaiting: { target: ActivationTarget } | null = null;

function runActivation(target: ActivationTarget): void {
  activationRunning = true;
  const done = () => {
    activationRunning = false;
    const next = activationWaiting;
    activationWaiting = null;
    if (next) runActivation(next.target);
  };
  const call = target
    ? invokeCommand("set_active_project", { projectId: target.projectId }).catch((failure) =>
        logger.warn("ui::project", "set_active_project IPC failed", { error: failureText(failure) }),
      )
    : invokeCommand("clear_active_project", {}).catch((failure) =>
        logger.warn("ui::project", "clear_active_project IPC failed", { error: failureText(failure) }),
      );
  void call.then(done, done);
}

export function requestActivation(target: ActivationTarget): void {
  if (activationRunning) activationWaiting = { target };
  else runActivation(target);
}

export const useProjectStore = create<ProjectState>()((set) => ({
  projectId: readLocal(PROJECT_ID_KEY),
  projectName: readLocal(PROJECT_NAME_KEY),
  pendingImport: null,
  setProject: (projectId, projectName) => {
    writeLocal(PROJECT_ID_KEY, projectId);
    writeLocal(PROJECT_NAME_KEY, projectName);
    set({ projectId, projectName });
    requestActivation({ projectId });
  },
  setProjectName: (projectName) => {
    writeLocal(PROJECT_NAME_KEY, projectName);
    set({ projectName });
  },
  clearProject: () => {
    removeLocal(PROJECT_ID_KEY);
    removeLocal(PROJECT_NAME_KEY);
    set({ projectId: null, projectName: null });
    requestActivation(null);
  },
  setPendingImport: (pendingImport) => set({ pendingImport }),
}));

// A project that is gone must not stay selected: every deletion the page makes ends here.
export function forgetDeletedProject(id: string): void {
  const state = useProjectStore.getState();
  if (state.projectId === id) state.clearProject();
  if (state.pendingImport?.projectId === id) state.setPendingImport(null);
}

interface WorkspaceState {
  workspaceId: string | null;
  workspaceName: string | null;
  setWorkspace: (id: string, name: string) => void;
}

export const useWorkspaceStore = create<WorkspaceState>()((set) => ({
  workspaceId: readLocal(WORKSPACE_ID_KEY),
  workspaceName: readLocal(WORKSPACE_NAME_KEY),
  setWorkspace: (workspaceId, workspaceName) => {
    writeLocal(WORKSPACE_ID_KEY, workspaceId);
    writeLocal(WORKSPACE_NAME_KEY, workspaceName);
    set({ workspaceId, workspaceName });
  },
}));

export type { RepairReport, SidecarStatus, SidecarStatusEvent };

interface HealthState {
  sidecarStatus: SidecarStatus;
  sidecarMessage: string | null;
  sidecarRestartCount: number;
  willRestart: boolean;
  gatewayConfigured: boolean;
  // Whether sign-in is configured: null until the backend has said.
  clerkConfigured: boolean | null;
  applySidecarEvent: (event: SidecarStatusEvent) => void;
  setGatewayConfigured: (flag: boolean) => void;
  setClerkConfigured: (flag: boolean) => void;
}

export const useHealthStore = create<HealthState>()((set) => ({
  sidecarStatus: "stopped",
  sidecarMessage: null,
  sidecarRestartCount: 0,
  willRestart: false,
  gatewayConfigured: false,
  clerkConfigured: null,
  applySidecarEvent: (event) =>
    set({
      sidecarStatus: event.status,
      sidecarMessage: event.message ?? null,
      sidecarRestartCount: event.restart_count ?? 0,
      willRestart: event.will_restart ?? false,
    }),
  setGatewayConfigured: (gatewayConfigured) => set({ gatewayConfigured }),
  setClerkConfigured: (clerkConfigured) => set({ clerkConfigured }),
}));


interface StalePathState {
  reports: RepairReport[];
  dismissed: boolean;
  setReports: (reports: RepairReport[]) => void;
  dismiss: () => void;
}

export const useStalePathStore = create<StalePathState>()((set) => ({
  reports: [],
  dismissed: false,
  setReports: (reports) => set({ reports, dismissed: false }),
  dismiss: () => set({ dismissed: true }),
}));

interface AuthErrorState {
  error: string | null;
  setError: (text: string) => void;
  clearError: () => void;
}

export const useAuthErrorStore = create<AuthErrorState>()((set) => ({
  error: null,
  setError: (error) => set({ error }),
  clearError: () => set({ error: null }),
}));
