import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { readCorruptionAlert, readDriftFindings, readMissingFolders } from "../../src/client/records";
import { fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { fakeBridge, fakeFetch, flush, json, type CommandHandler } from "./support";

const shellBridge = vi.hoisted(() => ({
  invoke: null as null | ((c: string, a?: Record<string, unknown>) => Promise<unknown>),
  listeners: [] as { name: string; callback: (e: { event: string; payload: unknown }) => void; ended: boolean }[],
}));
vi.mock("../../src/client/bridge", () => ({
  invokeCommand: (command: string, args?: Record<string, unknown>) => shellBridge.invoke!(command, args),
  subscribe: (name: string, callback: (e: { event: string; payload: unknown }) => void) => {
    const entry = { name, callback, ended: false };
    shellBridge.listeners.push(entry);
    return () => {
      entry.ended = true;
    };
  },
  Channel: class {},
}));

function useShellBridge(overrides: Record<string, CommandHandler> = {}) {
  const fake = fakeBridge({
    get_api_base: () => "http://127.0.0.1:4100",
    get_local_api_token: () => "l".repeat(64),
    log_from_frontend: () => null,
    set_active_project: () => null,
    clear_active_project: () => null,
    clear_session_token: () => null,
    ...overrides,
  });
  shellBridge.invoke = fake.invoke;
  return fake;
}

function emit(name: string, payload: unknown) {
  for (const listener of shellBridge.listeners) if (listener.name === name && !listener.ended) listener.callback({ event: name, payload });
}

// Each test loads the shell's modules afresh; on a busy machine the first load is slow.
vi.setConfig({ testTimeout: 30_000 });

beforeEach(() => {
  vi.resetModules();
  shellBridge.listeners = [];
});
afterEach(() => vi.unstubAllGlobals());

describe("the gate", () => {
  it.each([
    [{ isLoading: true, isAuthenticated: true, sessionToken: "t", verificationError: null, clerkConfigured: true }, "loading"],
    [{ isLoading: false, isAuthenticated: false, sessionToken: null, verificationError: null, clerkConfigured: null }, "loading"],
    [{ isLoading: false, isAuthenticated: false, sessionToken: null, verificationError: null, clerkConfigured: false }, "shell"],
    [{ isLoading: false, isAuthenticated: false, sessionToken: null, verificationError: null, clerkConfigured: true }, "sign-in"],
    [{ isLoading: false, isAuthenticated: true, sessionToken: "t", verificationError: null, clerkConfigured: true }, "shell"],
    [{ isLoading: false, isAuthenticated: false, sessionToken: "t", verificationError: "gateway down", clerkConfigured: true }, "shell"],
    [{ isLoading: false, isAuthenticated: false, sessionToken: null, verificationError: "gateway down", clerkConfigured: true }, "sign-in"],
  ])("%j → %s", async (state, view) => {
    useShellBridge();
    const { gateView } = await import("../../src/shell/AppShell");
    expect(gateView(state)).toBe(view);
  });
});

describe("session check", () => {
  async function loadAuth(commands: Record<string, CommandHandler>) {
    const fake = useShellBridge(commands);
    const auth = await import("../../src/stores/auth");
    const waits: number[] = [];
    auth.setAuthSleepForTests(async (ms) => {
      waits.push(ms);
    });
    return { fake, auth, waits };
  }

  it("no stored token: nothing is asked and the session stays signed out", async () => {
    const { auth } = await loadAuth({ get_session_token: () => null });
    const http = fakeFetch(() => json(200, {}));
    await auth.useAuthStore.getState().hydrate();
    expect(http.requests).toHaveLength(0);
    expect(auth.useAuthStore.getState()).toMatchObject({ isAuthenticated: false, sessionToken: null, isLoading: false });
  });

  it("an accepted token signs in with the account, asked with the account headers", async () => {
    const { auth } = await loadAuth({ get_session_token: () => "s1" });
    const http = fakeFetch(() => json(200, { id: "u1", email: "a@b.c" }));
    await auth.useAuthStore.getState().hydrate();
    expect(auth.useAuthStore.getState()).toMatchObject({ isAuthenticated: true, sessionToken: "s1", account: { id: "u1", email: "a@b.c" } });
    expect(http.requests[0].url).toBe("http://127.0.0.1:4100/api/v1/internal/account/me");
    expect(http.requests[0].headers).toMatchObject({ Authorization: "Bearer s1", "X-Quorvane-Page-Session": "5e".repeat(32) });
  });

  it.each([
    ["a 503 from the gateway", () => json(503, { error: { code: "SERVICE_UNAVAILABLE", message: "gateway URL is not configured" } }), "gateway URL is not configured"],
    ["a 502", () => json(502, { error: { code: "UPSTREAM_ERROR", message: "gateway returned 500" } }), "gateway returned 500"],
  ])("%s keeps the stored token and marks the session unverified", async (_label, answer, reason) => {
    const { fake, auth } = await loadAuth({ get_session_token: () => "s1" });
    fakeFetch(answer);
    await auth.useAuthStore.getState().hydrate();
    expect(auth.useAuthStore.getState()).toMatchObject({ sessionToken: "s1", isAuthenticated: false, verificationError: reason });
    expect(fake.count("clear_session_token")).toBe(0);
  });

  it("a refusal the refresh does not cure deletes the stored tokens", async () => {
    const { fake, auth } = await loadAuth({ get_session_token: () => "s1", refresh_session_token: () => "s1" });
    const http = fakeFetch(() => json(401, { error: { code: "UNAUTHORIZED" } }));
    await auth.useAuthStore.getState().hydrate();
    expect(http.requests).toHaveLength(2);
    expect(fake.count("clear_session_token")).toBe(1);
    expect(auth.useAuthStore.getState()).toMatchObject({ sessionToken: null, isAuthenticated: false, account: null });
  });

  it("a refusal cured by a refreshed token signs in with the new token", async () => {
    const { fake, auth } = await loadAuth({ get_session_token: () => "old", refresh_session_token: () => "new" });
    const http = fakeFetch((request) =>
      request.headers.Authorization === "Bearer new" ? json(200, { id: "u1", email: "a@b.c" }) : json(401, {}),
    );
    await auth.useAuthStore.getState().hydrate();
    expect(http.requests.map((r) => r.headers.Authorization)).toEqual(["Bearer old", "Bearer new"]);
    expect(auth.useAuthStore.getState()).toMatchObject({ isAuthenticated: true, sessionToken: "new" });
    expect(fake.count("clear_session_token")).toBe(0);
  });

  it("an unreachable API is tried five times with growing waits, and the token is kept", async () => {
    const { auth, waits } = await loadAuth({ get_session_token: () => "s1" });
    const http = fakeFetch(() => Promise.reject(new TypeError("Failed to fetch")));
    await auth.useAuthStore.getState().hydrate();
    expect(http.requests).toHaveLength(5);
    expect(waits).toEqual([250, 500, 1000, 2000]);
    expect(auth.useAuthStore.getState()).toMatchObject({ sessionToken: "s1", verificationError: "the application did not answer" });
  });

  it("calls during a running check share it", async () => {
    let release: () => void = () => {};
    const { fake, auth } = await loadAuth({
      get_session_token: () => new Promise((resolve) => (release = () => resolve(null))),
    });
    const first = auth.useAuthStore.getState().hydrate();
    const second = auth.useAuthStore.getState().validateSession();
    release();
    await Promise.all([first, second]);
    expect(fake.count("get_session_token")).toBe(1);
  });
});

describe("event notices", () => {
  it.each([
    [[], null],
    ["not a list", null],
    [[{ summary: "Spec changed" }], { title: "Drift detected", description: "Spec changed" }],
    [[{}, { summary: "b" }, { summary: "c" }], { title: "3 drift issues detected", description: "Spec drift detected. (+2 more)" }],
  ])("drift %j", async (payload, toast) => {
    useShellBridge();
    const { driftToast } = await import("../../src/shell/startup");
    expect(driftToast(readDriftFindings(payload))).toEqual(toast);
  });

  it("reconciliation and corruption texts", async () => {
    useShellBridge();
    const { reconciledText, corruptionToast, signInErrorText } = await import("../../src/shell/startup");
    expect(reconciledText(1)).toBe("1 change reconciled since last open.");
    expect(reconciledText(3)).toBe("3 changes reconciled since last open.");
    expect(corruptionToast(readCorruptionAlert({ database: "registry.db", backup_path: null }))).toMatchObject({
      title: "Database corruption detected (registry.db)",
      description: "Contact support@quorvane.dev for recovery help.",
      hasBackup: false,
    });
    expect(corruptionToast(readCorruptionAlert({ database: "project.db", backup_path: "/b/p.bak" })).description).toBe(
      "A backup exists at /b/p.bak. Contact support@quorvane.dev for recovery help.",
    );
    // An alert without a database names none.
    expect(corruptionToast(readCorruptionAlert(null)).title).toBe("Database corruption detected (unknown)");
    expect(signInErrorText("x".repeat(500))).toHaveLength(200);
    expect(signInErrorText({ not: "text" })).toBe("");
  });

  it("a project whose folder is gone is named with its old folder and what to do", async () => {
    useShellBridge();
    const { missingFolderToasts } = await import("../../src/shell/startup");
    expect(missingFolderToasts(readMissingFolders([{ project_id: "p1", name: "Shop", path: "/home/u/shop", action: "x" }]))).toEqual([
      {
        projectId: "p1",
        title: 'The folder of project "Shop" is gone',
        description: "/home/u/shop no longer exists. If you moved it, choose its new folder: its hooks and agent files work again from there.",
      },
    ]);
    // Entries without a project are skipped; a nameless one is named by its id.
    expect(missingFolderToasts(readMissingFolders([{ name: "x" }, { project_id: "p2", path: "" }])).map((t) => t.title)).toEqual([
      'The folder of project "p2" is gone',
    ]);
    expect(missingFolderToasts(readMissingFolders({ not: "a list" }))).toEqual([]);
  });

  it("the change listeners are renewed only when the sidecar comes up", async () => {
    useShellBridge();
    const { subscribeShellEvents } = await import("../../src/shell/startup");
    const { QueryClient } = await import("@tanstack/react-query");
    const qc = new QueryClient();
    const stale = vi.spyOn(qc, "invalidateQueries");
    const end = subscribeShellEvents(qc);
    const classified = () => shellBridge.listeners.filter((l) => l.name === "change-classified");
    expect(classified()).toHaveLength(1);
    for (const status of ["running", "running", "starting", "running"]) emit("sidecar-status-changed", { status });
    expect(classified()).toHaveLength(3);
    expect(classified().filter((l) => !l.ended)).toHaveLength(1);
    emit("change-classified", {});
    expect(stale.mock.calls.map((c) => c[0]?.queryKey)).toEqual([["changes"], ["changeSummary"]]);
    emit("hook-stale-paths", [{ agent_id: "codex", config_file: "c", stale_command: "s" }]);
    const { useStalePathStore } = await import("../../src/stores/stores");
    expect(useStalePathStore.getState().reports).toHaveLength(1);
    end();
    expect(shellBridge.listeners.every((l) => l.ended)).toBe(true);
  });

  it("a stored project is dropped only when the backend says it does not exist", async () => {
    const fake = useShellBridge();
    localStorage.setItem("quorvane_project_id", "gone");
    const { checkStoredProject } = await import("../../src/shell/startup");
    const { useProjectStore } = await import("../../src/stores/stores");
    fakeFetch(() => json(500, { error: "busy" }));
    await checkStoredProject("gone");
    expect(useProjectStore.getState().projectId).toBe("gone");
    // Another status whose body quotes a 404 is not a 404.
    fakeFetch(() => new Response("upstream answered: 404 not found", { status: 502 }));
    await checkStoredProject("gone");
    expect(useProjectStore.getState().projectId).toBe("gone");
    fakeFetch(() => json(404, { error: { code: "NOT_FOUND" } }));
    await checkStoredProject("gone");
    expect(useProjectStore.getState().projectId).toBeNull();
    await flush();
    expect(fake.logLines()).toContainEqual(expect.objectContaining({ level: "warn", target: "ui::app", message: "stale project cleared" }));
  });
});

describe("header status", () => {
  const base = { sidecarStatus: "running", sidecarMessage: null, sidecarRestartCount: 0, willRestart: false, gatewayConfigured: false };
  it.each([
    [{ sidecarStatus: "failed", sidecarMessage: "MCP Binary Not Found here" }, "MCP Server not found"],
    [{ sidecarStatus: "failed" }, "MCP Server disconnected"],
    [{ sidecarStatus: "failed", willRestart: true }, null],
    [{ sidecarStatus: "starting", willRestart: true, sidecarRestartCount: 2 }, "Reconnecting (2/3)..."],
    [{ sidecarStatus: "starting" }, "Connecting..."],
    [{ gatewayConfigured: true }, "Connected"],
    [{}, "MCP server running"],
    [{ sidecarStatus: "stopped" }, null],
  ])("%j → %s", async (change, text) => {
    useShellBridge();
    const { sidecarView } = await import("../../src/shell/AppHeader");
    expect(sidecarView({ ...base, ...change })?.text ?? null).toBe(text);
  });

  it("the drift badge caps its count", async () => {
    useShellBridge();
    const { driftBadgeText } = await import("../../src/shell/AppShell");
    expect([driftBadgeText(7), driftBadgeText(99), driftBadgeText(150)]).toEqual(["7", "99", "99+"]);
  });

  it("the drift badge names what waits, drift or not", async () => {
    useShellBridge();
    const { driftBadgeLabel } = await import("../../src/shell/AppShell");
    expect(driftBadgeLabel({ waiting: 1, drift: 0 })).toBe("1 change waits for review");
    expect(driftBadgeLabel({ waiting: 3, drift: 0 })).toBe("3 changes wait for review");
    expect(driftBadgeLabel({ waiting: 3, drift: 1 })).toBe("1 pending drift event, 3 waiting for review");
  });
});

describe("token redaction", () => {
  it("every token= in a crash report's addresses is redacted", async () => {
    const { redactTokens, redactEvent } = await import("../../src/shell/crashReporter");
    expect(redactTokens("http://127.0.0.1:1/x?token=abc&access_token=def&q=1#token=ghi")).toBe(
      "http://127.0.0.1:1/x?token=[REDACTED]&access_token=[REDACTED]&q=1#token=[REDACTED]",
    );
    const event = redactEvent({
      event_id: "e",
      message: "failed at /a?token=zzz",
      tags: {},
      breadcrumbs: [{ data: { url: "/a?token=1&b=2&token=3" } }, { data: { status: 200 } }],
    });
    expect(event.breadcrumbs[0].data?.url).toBe("/a?token=[REDACTED]&b=2&token=[REDACTED]");
    expect(event.breadcrumbs[1].data).toEqual({ status: 200 });
    expect(event.message).toBe("failed at /a?token=[REDACTED]");
  });

  it("log lines never carry a token= value", async () => {
    const fake = useShellBridge();
    const { logger } = await import("../../src/client/logger");
    logger.warn("ui::api", "call to /x?token=secret1 failed", { url: "/y?a=1&token=secret2&token=secret3", nested: { error: "token=secret4 bad" } });
    await flush();
    const line = JSON.stringify(fake.logLines());
    expect(line).not.toMatch(/secret/);
    expect(line.match(/token=\[REDACTED\]/g)).toHaveLength(4);
  });
});

describe("panel error boundary", () => {
  function Thrower({ fail }: { fail: boolean }) {
    if (fail) throw new Error("panel exploded");
    return <p>panel fine</p>;
  }

  it("shows the error and its Try Again renders the panel afresh", async () => {
    useShellBridge();
    const { RenderBoundary } = await import("../../src/shell/errors");
    const { pendingCrashEvents } = await import("../../src/shell/crashReporter");
    vi.spyOn(console, "error").mockImplementation(() => {});
    let setFail: (fail: boolean) => void = () => {};
    function Host() {
      const [fail, set] = useState(true);
      setFail = set;
      return (
        <div>
          <nav>sidebar stays</nav>
          <RenderBoundary scope="panel">
            <Thrower fail={fail} />
          </RenderBoundary>
        </div>
      );
    }
    render(<Host />);
    expect(screen.getByText("Something went wrong")).toBeTruthy();
    expect(screen.getByText("panel exploded")).toBeTruthy();
    expect(screen.getByText("sidebar stays")).toBeTruthy();
    expect(pendingCrashEvents().at(-1)?.tags.section).toBe("panel-content");
    setFail(false);
    fireEvent.click(screen.getByRole("button", { name: "Try Again" }));
    expect(screen.getByText("panel fine")).toBeTruthy();
  });
});

describe("screen helpers", () => {
  it.each([
    ["C:\\work\\shop\\", "shop"],
    ["/home/me/project", "project"],
    ["///", ""],
  ])("name from %s", async (path, name) => {
    useShellBridge();
    const { nameFromPath } = await import("../../src/screens/projects/NewProjectDialog");
    expect(nameFromPath(path)).toBe(name);
  });

  it("phase progress and the active phase", async () => {
    useShellBridge();
    const { phaseProgress } = await import("../../src/screens/dashboard/SummaryCards");
    const { stackTags } = await import("../../src/screens/dashboard/TechStack");
    const phases = [
      { name: "A", status: "complete" },
      { name: "B", status: "pending" },
      { name: "C", status: "complete" },
    ];
    expect(phaseProgress(phases)).toEqual({ percent: 67, active: phases[0] });
    expect(phaseProgress([{ name: "A", status: "pending" }, { name: "B", status: "active" }]).active?.name).toBe("B");
    expect(phaseProgress([])).toEqual({ percent: 0, active: null });
    const many = Array.from({ length: 20 }, (_, i) => `dep${i}`);
    expect(stackTags({ classified: { ui: ["react", "", 3], build: many } } as never)).toEqual(["react", ...many.slice(0, 11)]);
  });

  it("update progress never passes 100% and pulses without a size", async () => {
    useShellBridge();
    const { progressWidth } = await import("../../src/screens/account/AccountScreen");
    expect(progressWidth(50, 200)).toEqual({ percent: 25, pulsing: false });
    expect(progressWidth(300, 200)).toEqual({ percent: 100, pulsing: false });
    expect(progressWidth(10, null)).toEqual({ percent: 100, pulsing: true });
    expect(progressWidth(10, 0)).toEqual({ percent: 100, pulsing: true });
  });

  it.each([
    // No update address: nothing was checked, and the card must not claim the build is current.
    ["update checks are not configured", "Update checks are not configured for this build, so no check was made."],
    ["update check failed: timed out", "Couldn't complete the update: update check failed: timed out"],
  ])("a check answered %j shows %j and never \"You're up to date.\"", async (refusal, shown) => {
    useShellBridge({
      check_for_update: () => {
        throw refusal;
      },
    });
    const { SoftwareUpdateCard } = await import("../../src/screens/account/AccountScreen");
    render(<SoftwareUpdateCard />);
    fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    expect(await screen.findByText(shown)).toBeTruthy();
    expect(screen.queryByText("You're up to date.")).toBeNull();
    expect(screen.getByRole("button", { name: "Check for updates" })).toBeTruthy();
  });

  it("templates and install file lists", async () => {
    useShellBridge();
    const { fillTemplate, GENERIC_TEMPLATE, connectionMethod } = await import("../../src/screens/dashboard/AgentSetupWizard");
    const { agentInstallFiles } = await import("../../src/widgets/agentInstall");
    expect(fillTemplate(GENERIC_TEMPLATE, "p1")).toBe(GENERIC_TEMPLATE);
    // The MCP server speaks HTTP only: the entry is its URL and the token header, as installed.
    expect(JSON.parse(GENERIC_TEMPLATE)).toEqual({
      mcpServers: {
        quorvane: { type: "http", url: "<this project's MCP URL>", headers: { Authorization: "Bearer <this project's token>" } },
      },
    });
    expect(fillTemplate("id=<project-id>;<project-id>", "p1")).toBe("id=p1;p1");
    expect(fillTemplate("id=<project-id>", null)).toBe("id=<project-id>");
    expect(connectionMethod("x")).toEqual({ label: "x", description: "Connect via this method." });
    expect(agentInstallFiles("codex")).toContain(".codex/hooks.json");
    expect(agentInstallFiles("cursor")).toContain(".cursor/rules/quorvane.mdc");
    expect(agentInstallFiles("cursor")).toContain(".cursor/hooks.json");
    expect(agentInstallFiles("generic-mcp")).toEqual([]);
    // The approval option writes the personal settings as well: the confirmation names it.
    expect(agentInstallFiles("claude-code")).not.toContain(".claude/settings.local.json");
    expect(agentInstallFiles("claude-code", true)).toEqual([
      ".mcp.json",
      ".claude/settings.json",
      ".quorvane/hooks/claude-session-start.json",
      ".quorvane/hooks/claude-user-prompt-submit.json",
      ".claude/settings.local.json",
      ".gitignore",
    ]);
  });
});

describe("new project dialog", () => {
  async function renderDialog() {
    const { QueryClient, QueryClientProvider } = await import("@tanstack/react-query");
    const { NewProjectDialog } = await import("../../src/screens/projects/NewProjectDialog");
    const toast = await import("../../src/widgets/toast");
    const errors = vi.spyOn(toast.showToast, "error").mockImplementation(() => "" as never);
    const warnings = vi.spyOn(toast.showToast, "warning").mockImplementation(() => "" as never);
    const qc = new QueryClient();
    render(
      <QueryClientProvider client={qc}>
        <NewProjectDialog open onOpenChange={() => {}} />
      </QueryClientProvider>,
    );
    fireEvent.click(screen.getByRole("button", { name: /Import Existing Project/ }));
    fireEvent.change(screen.getByPlaceholderText("/path/to/your/project"), { target: { value: "/work/shop" } });
    fireEvent.change(screen.getByPlaceholderText("my-project"), { target: { value: "Shop" } });
    return { errors, warnings };
  }

  it.each([
    ["the deletion works", 204, 0],
    ["the deletion fails too", 500, 1],
  ])("a failed scan removes the new project and deselects it at once (%s)", async (_label, deleteStatus, warned) => {
    useShellBridge();
    const http = fakeFetch((request) => {
      if (request.method === "POST" && request.url.endsWith("/project")) return json(201, { id: "p1", name: "Shop" });
      if (request.url.endsWith("/import/connect")) return json(200, {});
      if (request.url.endsWith("/import/scan")) return json(500, { error: "scan broke" });
      if (request.method === "DELETE") return deleteStatus === 204 ? new Response(null, { status: 204 }) : json(500, { error: "locked" });
      return json(404, {});
    });
    const { errors, warnings } = await renderDialog();
    const { useProjectStore } = await import("../../src/stores/stores");
    fireEvent.click(screen.getByRole("button", { name: "Import & Scan" }));
    await vi.waitFor(() => expect(errors).toHaveBeenCalled());
    expect(errors.mock.calls[0][0]).toBe("Quorvane could not finish this: scan broke.");
    expect(http.requests.filter((r) => r.method === "DELETE").map((r) => r.url)).toEqual(["http://127.0.0.1:4100/api/v1/internal/project/p1"]);
    expect(warnings).toHaveBeenCalledTimes(warned);
    if (warned) expect(warnings.mock.calls[0][0]).toBe('Import failed and cleanup did not complete — delete "Shop" manually');
    // Selected during the import, the removed project does not stay selected.
    expect(useProjectStore.getState().projectId).toBe(deleteStatus === 204 ? null : "p1");
    // The dialog stays on its step with its fields.
    expect((screen.getByPlaceholderText("my-project") as HTMLInputElement).value).toBe("Shop");
    // A removed project leaves no reminder behind.
    expect(localStorage.getItem("quorvane:needs-agent-setup:p1")).toBe(deleteStatus === 204 ? null : "1");
  });

  it("tells the user what the connect said of the folder", async () => {
    useShellBridge();
    const said = [
      "/work/shop is inside /work, the folder of project p0: a scan of that project reads this project's files too",
      "/work/shop belongs to another account, so the agents' hooks will never print Quorvane's session digest or prompt instruction there: the hook client prints only files in folders that are yours alone",
    ];
    fakeFetch((request) => {
      if (request.method === "POST" && request.url.endsWith("/project")) return json(201, { id: "p1", name: "Shop" });
      if (request.url.endsWith("/import/connect")) return json(201, { id: "c1", project_id: "p1", path: "/work/shop", warnings: said });
      if (request.url.endsWith("/import/scan")) return json(201, { scan_id: "s1", items_count: 3, gaps_count: 0, is_rescan: false });
      return json(404, {});
    });
    const { errors, warnings } = await renderDialog();
    fireEvent.click(screen.getByRole("button", { name: "Import & Scan" }));
    await vi.waitFor(() => expect(warnings).toHaveBeenCalledTimes(2));
    expect(warnings.mock.calls.map((call) => call[0])).toEqual(said);
    expect(errors).not.toHaveBeenCalled();
  });
});

describe("workspace picker", () => {
  it.each([
    ["no stored name shows nothing, even with several workspaces", null, 2, "nothing"],
    ["a stored name and one workspace shows a badge", "Team", 1, "badge"],
    ["a stored name and several workspaces shows the picker", "Team", 2, "picker"],
  ])("%s", async (_label, stored, count, shown) => {
    useShellBridge();
    if (stored) localStorage.setItem("quorvane_workspace_name", stored);
    const http = fakeFetch(() => json(200, Array.from({ length: count }, (_, i) => ({ id: `w${i}`, name: i === 0 ? "Team" : `Other ${i}` }))));
    const { QueryClient, QueryClientProvider } = await import("@tanstack/react-query");
    const { WorkspacePicker } = await import("../../src/shell/AppHeader");
    const { container } = render(
      <QueryClientProvider client={new QueryClient()}>
        <WorkspacePicker />
      </QueryClientProvider>,
    );
    if (shown === "nothing") {
      await flush();
      expect(container.textContent).toBe("");
      return;
    }
    // Labelled: beside the project picker, the name alone would not say which picker it is.
    await vi.waitFor(() => expect(container.textContent).toBe("WorkspaceTeam"));
    if (shown === "picker") {
      await vi.waitFor(() => expect(screen.queryByRole("button", { name: "Workspace Team, workspace picker" })).not.toBeNull());
      fireEvent.click(screen.getByRole("button", { name: "Workspace Team, workspace picker" }));
      fireEvent.click(screen.getByRole("menuitem", { name: "Other 1" }));
      const { useWorkspaceStore } = await import("../../src/stores/stores");
      expect(useWorkspaceStore.getState()).toMatchObject({ workspaceId: "w1", workspaceName: "Other 1" });
      expect(localStorage.getItem("quorvane_workspace_id")).toBe("w1");
      expect(screen.queryByRole("menu")).toBeNull();
    } else {
      // Still a badge once the list of one has arrived.
      await vi.waitFor(() => expect(http.requests).toHaveLength(1));
      await flush();
      await flush();
      expect(screen.queryByRole("button")).toBeNull();
      expect(container.textContent).toBe("WorkspaceTeam");
    }
  });
});

// Connected means the agent's files are in the project's folder, as the agents' list reports them
// for the active project; choosing an agent in the wizard does not connect it.
describe("dashboard agent connection", () => {
  const claude = (installed: boolean) => ({ id: "claude-code", name: "Claude Code", detection: { detected: false, detected_paths: [], note: null }, installed });

  async function renderDashboard(agentsInstalled: boolean, activeProject = "p1") {
    useShellBridge();
    let installed = agentsInstalled;
    const http = fakeFetch((request) => {
      const url = request.url;
      if (url.endsWith("/internal/active-project")) return json(200, { active_project_id: activeProject });
      if (url.endsWith("/agents")) return json(200, [claude(installed), { ...claude(false), id: "codex", name: "Codex" }]);
      if (/\/project\/p1$/.test(url)) return json(200, { id: "p1", name: "pymail", goal_statement: "Mail", agent_adapter_id: "claude-code", tech_stack: "[]" });
      if (url.includes("/adapter-config")) return json(200, { adapter: { name: "Claude Code", max_context_tokens: 100000, multi_step_reliability: "high" } });
      return json(200, { data: [], has_more: false });
    });
    const { QueryClient, QueryClientProvider } = await import("@tanstack/react-query");
    const { DashboardPanel } = await import("../../src/screens/dashboard/DashboardPanel");
    const { useProjectStore } = await import("../../src/stores/stores");
    useProjectStore.setState({ projectId: "p1" });
    const qc = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    render(
      <QueryClientProvider client={qc}>
        <DashboardPanel />
      </QueryClientProvider>,
    );
    await screen.findByText("100K tokens | high reliability");
    return { qc, http, install: () => (installed = true) };
  }

  it("an agent chosen but not installed is not connected, and the page names what is missing; installed, it is", async () => {
    const { qc, install } = await renderDashboard(false);
    await screen.findByText("Agent not connected");
    await screen.findByText(
      "Claude Code is chosen, but Quorvane is not installed for it in this project: .mcp.json, .claude/settings.json are missing. Open Connect Agent and press Install Claude Code.",
    );
    expect(screen.getByText("Not installed in this project — the agent cannot reach Quorvane")).toBeTruthy();

    install();
    await qc.invalidateQueries({ queryKey: ["agents"] });
    await screen.findByText("Installed for Claude Code");
    expect(screen.queryByText("Agent not connected")).toBeNull();
  });

  it("a list read while another project is active says nothing either way", async () => {
    const { http } = await renderDashboard(false, "other");
    await vi.waitFor(() => expect(http.requests.some((r) => r.url.endsWith("/internal/active-project"))).toBe(true));
    await flush();
    expect(http.requests.filter((r) => r.url.endsWith("/agents"))).toEqual([]);
    expect(screen.queryByText("Agent not connected")).toBeNull();
    expect(screen.queryByText("Installed for Claude Code")).toBeNull();
  });

  it.each([
    ["nothing known yet", "claude-code", false, null, { state: "unknown" }],
    ["the chosen agent installed", "claude-code", false, [claude(true)], { state: "connected", agentName: "Claude Code" }],
    ["chosen, not installed", "cursor", false, [claude(false)], { state: "missing", agentName: "Cursor", files: [".cursor/mcp.json", ".cursor/rules/quorvane.mdc", ".cursor/rules/quorvane.md", ".cursor/hooks.json"] }],
    ["a new project with no agent yet", "generic-mcp", true, [claude(false)], { state: "missing", agentName: null, files: [] }],
    ["a hand-copied configuration the page cannot see", "generic-mcp", false, [claude(false)], { state: "unknown" }],
  ])("%s", async (_name, adapter, flagged, agents, expected) => {
    useShellBridge();
    const { agentConnection } = await import("../../src/screens/dashboard/agentSetup");
    expect(agentConnection(adapter, flagged, agents)).toEqual(expected);
  });
});

describe("dashboard project switch", () => {
  it("the agent setup opened for a new project closes on switching, and does not open for the other", async () => {
    useShellBridge();
    fakeFetch((request) => {
      const project = request.url.match(/\/project\/(p\d)$/);
      if (project) return json(200, { id: project[1], name: project[1] === "p1" ? "fresh" : "old", goal_statement: "", agent_adapter_id: "generic-mcp", tech_stack: "[]" });
      if (request.url.endsWith("/internal/active-project")) return json(200, { active_project_id: null });
      return json(200, { data: [], has_more: false });
    });
    localStorage.setItem("quorvane:needs-agent-setup:p1", "1");
    const { QueryClient, QueryClientProvider } = await import("@tanstack/react-query");
    const { act } = await import("@testing-library/react");
    const { DashboardPanel } = await import("../../src/screens/dashboard/DashboardPanel");
    const { useProjectStore } = await import("../../src/stores/stores");
    useProjectStore.setState({ projectId: "p1" });
    render(
      <QueryClientProvider client={new QueryClient({ defaultOptions: { queries: { retry: false } } })}>
        <DashboardPanel />
      </QueryClientProvider>,
    );
    await screen.findByRole("dialog", { name: "Agent Setup" });
    act(() => useProjectStore.setState({ projectId: "p2" }));
    await screen.findByRole("heading", { name: "old", level: 2 });
    await flush();
    expect(screen.queryByRole("dialog", { name: "Agent Setup" })).toBeNull();
    expect(sessionStorage.getItem("quorvane:agent-wizard-auto-opened:p2")).toBeNull();
    localStorage.clear();
    sessionStorage.clear();
  });
});

describe("project picker", () => {
  it("is labelled, and lists a project created elsewhere when it opens", async () => {
    useShellBridge();
    let names = ["pymail"];
    fakeFetch(() => json(200, { data: names.map((name, i) => ({ id: `p${i}`, name })), has_more: false }));
    const { QueryClient, QueryClientProvider } = await import("@tanstack/react-query");
    const { ProjectPicker } = await import("../../src/shell/AppHeader");
    const { useProjectStore } = await import("../../src/stores/stores");
    useProjectStore.setState({ projectId: "p0", projectName: "pymail" });
    render(
      <QueryClientProvider client={new QueryClient()}>
        <ProjectPicker onNewProject={() => {}} />
      </QueryClientProvider>,
    );
    const button = screen.getByRole("button", { name: "Project pymail, project picker" });
    expect(button.textContent).toBe("Project pymail");
    fireEvent.click(button);
    await screen.findByRole("menuitem", { name: "pymail" });
    fireEvent.click(button);
    names = ["pymail", "made through the API"];
    fireEvent.click(button);
    await screen.findByRole("menuitem", { name: "made through the API" });
  });
});

describe("a project's activity as sentences", () => {
  it.each([
    [{ event_type: "update", entity_type: "context_node", entity_id: "n1", field_changed: "content" }, "Updated the content of context node “Directory Structure”"],
    [{ event_type: "create", entity_type: "project", entity_id: "p1", field_changed: null }, "Created project “pymail”"],
    [{ event_type: "delete", entity_type: "context_node", entity_id: "gone", field_changed: null }, "Deleted context node"],
    [{ event_type: "update", entity_type: "project", entity_id: "p1", field_changed: "goal_statement" }, "Updated the goal statement of project “pymail”"],
    // The server's name for the record wins over the page's lookup, and names what the page cannot.
    [{ event_type: "create", entity_type: "file_mapping", entity_id: "m1", field_changed: null, entity_name: "src/**/*.ts" }, "Created file mapping “src/**/*.ts”"],
    [{ event_type: "create", entity_type: "context_edge", entity_id: "e1", field_changed: null, entity_name: "Api → Auth" }, "Created context edge “Api → Auth”"],
    [{ event_type: "update", entity_type: "context_node", entity_id: "n1", field_changed: "name", entity_name: "Layout" }, "Updated the name of context node “Layout”"],
    [{ event_type: "update", entity_type: "project", entity_id: "p1", field_changed: "tech_stack", entity_name: "pymail" }, "Updated the tech stack of project “pymail”"],
    [{ event_type: "update", entity_type: "project", entity_id: "p1", field_changed: "agent_install", new_value: "claude-code", entity_name: "pymail" }, "Installed Claude Code"],
    [{ event_type: "update", entity_type: "project", entity_id: "p1", field_changed: "agent_uninstall", old_value: "codex", new_value: null }, "Uninstalled Codex"],
    [{ event_type: "update", entity_type: "project", entity_id: "p1", field_changed: "agent_install", new_value: "gemini" }, "Installed gemini"],
  ])("%j reads as a sentence with the record's name", async (event, text) => {
    const { activityText } = await import("../../src/widgets/activityText");
    const names: Record<string, string> = { n1: "Directory Structure", p1: "pymail" };
    expect(activityText(event, (_type, id) => names[id] ?? null)).toBe(text);
  });
});
