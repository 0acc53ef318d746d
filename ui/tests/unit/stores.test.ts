import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeBridge, flush, type CommandHandler } from "./support";

const bridge = vi.hoisted(() => ({ invoke: null as null | ((c: string, a?: Record<string, unknown>) => Promise<unknown>) }));
vi.mock("../../src/client/bridge", () => ({
  invokeCommand: (command: string, args?: Record<string, unknown>) => bridge.invoke!(command, args),
}));

function useBridge(overrides: Record<string, CommandHandler> = {}) {
  const fake = fakeBridge({ set_active_project: () => null, clear_active_project: () => null, log_from_frontend: () => null, ...overrides });
  bridge.invoke = fake.invoke;
  return fake;
}

// The stores read web storage once, when the page (here: the module) loads.
async function loadStores() {
  vi.resetModules();
  return import("../../src/stores/stores");
}

beforeEach(() => localStorage.clear());
afterEach(() => vi.restoreAllMocks());

describe("persisted keys", () => {
  it("the project and workspace selections start from local storage", async () => {
    localStorage.setItem("quorvane_project_id", "p1");
    localStorage.setItem("quorvane_project_name", "Alpha");
    localStorage.setItem("quorvane_workspace_id", "w1");
    localStorage.setItem("quorvane_workspace_name", "Team");
    const { useProjectStore, useWorkspaceStore } = await loadStores();
    expect(useProjectStore.getState()).toMatchObject({ projectId: "p1", projectName: "Alpha", pendingImport: null });
    expect(useWorkspaceStore.getState()).toMatchObject({ workspaceId: "w1", workspaceName: "Team" });
  });

  it("missing keys read as null", async () => {
    const { useProjectStore, useWorkspaceStore } = await loadStores();
    expect(useProjectStore.getState()).toMatchObject({ projectId: null, projectName: null });
    expect(useWorkspaceStore.getState()).toMatchObject({ workspaceId: null, workspaceName: null });
  });

  it.each([
    [null, 14],
    ["40", 14],
    ["7", 14],
    ["abc", 14],
    ["", 14],
    ["12.5", 14],
    ["-8", 14],
    ["8", 8],
    ["32", 32],
    ["20", 20],
  ])("architecture font size %j reads %i", async (stored, expected) => {
    const { readArchitectureFontSize } = await import("../../src/stores/storageKeys");
    if (stored !== null) localStorage.setItem("quorvane:architecture:fontSize", stored);
    expect(readArchitectureFontSize()).toBe(expected);
  });

  it("per-project keys carry the project id", async () => {
    const { needsAgentSetupKey, agentWizardAutoOpenedKey } = await import("../../src/stores/storageKeys");
    expect(needsAgentSetupKey("p1")).toBe("quorvane:needs-agent-setup:p1");
    expect(agentWizardAutoOpenedKey("p1")).toBe("quorvane:agent-wizard-auto-opened:p1");
  });
});

describe("ProjectStore", () => {
  it("setProject writes both keys and activates the project with projectId, every time", async () => {
    const fake = useBridge();
    const { useProjectStore } = await loadStores();
    useProjectStore.getState().setProject("p1", "Alpha");
    await flush();
    useProjectStore.getState().setProject("p1", "Alpha");
    await flush();
    expect(useProjectStore.getState()).toMatchObject({ projectId: "p1", projectName: "Alpha" });
    expect([localStorage.getItem("quorvane_project_id"), localStorage.getItem("quorvane_project_name")]).toEqual(["p1", "Alpha"]);
    expect(fake.calls.filter((c) => c.command === "set_active_project").map((c) => c.args)).toEqual([
      { projectId: "p1" },
      { projectId: "p1" },
    ]);
  });

  it("a failing activation is logged and keeps the selection", async () => {
    const fake = useBridge({
      set_active_project: () => {
        throw "project not found: p9";
      },
    });
    const { useProjectStore } = await loadStores();
    useProjectStore.getState().setProject("p9", "Gone");
    await flush();
    expect(useProjectStore.getState().projectId).toBe("p9");
    expect(fake.logLines()).toContainEqual({
      level: "warn",
      target: "ui::project",
      message: "set_active_project IPC failed",
      fields: { error: "project not found: p9" },
    });
  });

  it("clearProject removes the keys and deactivates, even with nothing selected", async () => {
    const fake = useBridge();
    const { useProjectStore } = await loadStores();
    useProjectStore.getState().clearProject();
    expect(fake.count("clear_active_project")).toBe(1);
    await flush();
    useProjectStore.getState().setProject("p1", "Alpha");
    await flush();
    useProjectStore.getState().setProjectName("Beta");
    expect(localStorage.getItem("quorvane_project_name")).toBe("Beta");
    useProjectStore.getState().clearProject();
    expect(useProjectStore.getState()).toMatchObject({ projectId: null, projectName: null });
    expect(localStorage.getItem("quorvane_project_id")).toBeNull();
    expect(localStorage.getItem("quorvane_project_name")).toBeNull();
    await flush();
    expect(fake.count("clear_active_project")).toBe(2);
  });

  it("quick switches reach the backend one at a time and the last selection wins", async () => {
    const pending: (() => void)[] = [];
    const fake = useBridge({ set_active_project: () => new Promise<null>((resolve) => pending.push(() => resolve(null))) });
    const { useProjectStore } = await loadStores();
    const store = useProjectStore.getState();
    store.setProject("p1", "One");
    store.setProject("p2", "Two");
    store.setProject("p3", "Three");
    // Only the first is running; the two that followed collapsed into the last.
    expect(fake.calls.filter((c) => c.command === "set_active_project").map((c) => c.args)).toEqual([{ projectId: "p1" }]);
    pending.shift()!();
    await flush();
    pending.shift()!();
    await flush();
    expect(fake.calls.filter((c) => c.command === "set_active_project").map((c) => c.args)).toEqual([
      { projectId: "p1" },
      { projectId: "p3" },
    ]);
    expect(useProjectStore.getState().projectId).toBe("p3");
  });

  it("a project deleted while selected is deselected at once", async () => {
    const fake = useBridge();
    const { useProjectStore, forgetDeletedProject } = await loadStores();
    useProjectStore.getState().setProject("p1", "Alpha");
    useProjectStore.getState().setPendingImport({ projectId: "p1", scanId: "s1" });
    forgetDeletedProject("p2");
    expect(useProjectStore.getState().projectId).toBe("p1");
    forgetDeletedProject("p1");
    expect(useProjectStore.getState()).toMatchObject({ projectId: null, projectName: null, pendingImport: null });
    expect(localStorage.getItem("quorvane_project_id")).toBeNull();
    await flush();
    await flush();
    expect(fake.count("clear_active_project")).toBe(1);
  });
});

describe("other stores", () => {
  it("the stale path notice shows again after dismissal when reports are set", async () => {
    const { useStalePathStore } = await loadStores();
    const reports = [{ agent_id: "claude-code", config_file: "/p/.claude/settings.json", stale_command: "/old/hook" }];
    useStalePathStore.getState().setReports(reports);
    useStalePathStore.getState().dismiss();
    expect(useStalePathStore.getState()).toMatchObject({ reports, dismissed: true });
    useStalePathStore.getState().setReports(reports);
    expect(useStalePathStore.getState().dismissed).toBe(false);
  });

  it("a sidecar event sets all four health fields at once", async () => {
    const { useHealthStore } = await loadStores();
    const changes: unknown[] = [];
    const stop = useHealthStore.subscribe((state) => changes.push(state.sidecarStatus));
    useHealthStore.getState().applySidecarEvent({ status: "failed", message: "exit 48", restart_count: 3, will_restart: true });
    stop();
    expect(changes).toEqual(["failed"]);
    expect(useHealthStore.getState()).toMatchObject({
      sidecarStatus: "failed",
      sidecarMessage: "exit 48",
      sidecarRestartCount: 3,
      willRestart: true,
      gatewayConfigured: false,
    });
  });

  it("the ui store starts on the dashboard and toggles the sidebar", async () => {
    const { useUiStore } = await loadStores();
    expect(useUiStore.getState()).toMatchObject({ activePanel: "dashboard", sidebarOpen: true, versionHistoryTab: "history" });
    useUiStore.getState().toggleSidebar();
    useUiStore.getState().toggleSidebar();
    useUiStore.getState().toggleSidebar();
    expect(useUiStore.getState().sidebarOpen).toBe(false);
  });

  it("the session token is never written to web storage", async () => {
    const { useAuthStore } = await import("../../src/stores/auth");
    useAuthStore.getState().setSession("secret-session", { id: "u1", email: "a@b.c" });
    const stored = [...Object.values({ ...localStorage }), ...Object.values({ ...sessionStorage })].join(" ");
    expect(stored).not.toContain("secret-session");
    expect(useAuthStore.getState().isAuthenticated).toBe(true);
  });
});
