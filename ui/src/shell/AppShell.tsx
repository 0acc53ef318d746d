// The root view: for a tab that is not connected to its application, only the screen that says
// where the address with the token is; otherwise the sign-in gate, and the working shell behind it (sidebar with the drift
// badge, header, notices and the panel region), with the window-wide keyboard shortcuts. The
// start-up checks, event listeners and shortcuts are installed when it mounts, whatever the
// gate shows.
//
// The gate: while the session is being checked, or the backend has not yet said whether sign-in
// is configured, "Setting up your workspace..."; without sign-in configured every local feature
// is open; with it, the shell for a verified session, or for a stored one that could not be
// checked because of an outage; otherwise the sign-in screen.

import { Suspense, useEffect, useState, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { useQuery } from "@tanstack/react-query";
import { PanelLeft, PanelLeftClose } from "lucide-react";
import { queries } from "../client/queries";
import { useAuthStore } from "../stores/auth";
import { useHealthStore, useProjectStore, useUiStore } from "../stores/stores";
import { Button } from "../widgets/button";
import { Separator, Skeleton } from "../widgets/basics";
import { cn } from "../widgets/cn";
import { PANEL_COMPONENTS, isPanelLoaded } from "./panels";
import { useConnectionStore } from "../client/connection";
import { RenderBoundary } from "./errors";
import { NewProjectDialog } from "../screens/projects/NewProjectDialog";
import { PAGE_SHORTCUT_PANELS, SIDEBAR_PANELS, isTypingTarget, shortcutLabel } from "./catalogue";
import { ShortcutHelp } from "./ShortcutHelp";
import { AppHeader } from "./AppHeader";
import { SignInScreen } from "./SignInScreen";
import { NotConnectedScreen, NotRunningNotice, SessionCheckNotice, StalePathBanner } from "./notices";
import { usePageConnection } from "../client/pageSession";
import { useShellStartup } from "./startup";
import { useWorkspaceFollowsProject } from "./workspaceFollow";

export function PanelSkeleton() {
  return (
    <div className="flex flex-col gap-4 p-6" data-testid="panel-skeleton">
      <Skeleton className="h-8 w-1/3" />
      <Skeleton className="h-64 w-full" />
      <Skeleton className="h-32 w-full" />
    </div>
  );
}

export function driftBadgeText(count: number): string {
  return count > 99 ? "99+" : String(count);
}

// What waits for review in the Drift Log: every pending change, of which `drift` are drift or
// unclassified. The badge shows whenever the log has something waiting, red only for drift.
export interface PendingDrift {
  waiting: number;
  drift: number;
}

function usePendingDrift(): PendingDrift {
  const projectId = useProjectStore((s) => s.projectId);
  const summary = useQuery(queries.changeSummary(projectId));
  if (!projectId || !summary.data) return { waiting: 0, drift: 0 };
  const drift = summary.data.pending_attention ?? 0;
  return { waiting: Math.max(summary.data.pending_review ?? 0, drift), drift };
}

export function driftBadgeLabel({ waiting, drift }: PendingDrift): string {
  if (drift > 0) return `${drift} pending drift ${drift === 1 ? "event" : "events"}, ${waiting} waiting for review`;
  return `${waiting} ${waiting === 1 ? "change waits" : "changes wait"} for review`;
}

function DriftBadge({ pending, open }: { pending: PendingDrift; open: boolean }) {
  const label = driftBadgeLabel(pending);
  const count = pending.waiting;
  const tone = pending.drift > 0 ? "bg-destructive text-destructive-foreground" : "bg-amber-500 text-white";
  const show = (event: { stopPropagation: () => void; preventDefault: () => void }) => {
    event.stopPropagation();
    event.preventDefault();
    const ui = useUiStore.getState();
    ui.setActivePanel("version-history");
    ui.setVersionHistoryTab("drift");
  };
  if (!open) return <span aria-label={label} role="status" className={cn("absolute right-1 top-1 h-2 w-2 rounded-full", tone)} />;
  // A button of its own beside the entry's (a button inside a button is no button to assistive
  // technology), laid over the entry's end.
  return (
    <button
      type="button"
      aria-label={label}
      onClick={show}
      onKeyDown={(event: ReactKeyboardEvent) => {
        if (event.key === "Enter" || event.key === " ") show(event);
      }}
      className={cn("absolute right-3 top-1/2 -translate-y-1/2 rounded-full px-1.5 text-[10px] font-semibold leading-4", tone)}
    >
      {driftBadgeText(count)}
    </button>
  );
}

// Below this window width the sidebar shows its icons only, whatever its toggle says, so the
// panel keeps most of a narrow window (a phone-sized browser tab).
export const NARROW_WINDOW_QUERY = "(max-width: 767px)";

function narrowQuery(): MediaQueryList | null {
  return typeof window !== "undefined" && typeof window.matchMedia === "function" ? window.matchMedia(NARROW_WINDOW_QUERY) : null;
}

function useNarrowWindow(): boolean {
  const [narrow, setNarrow] = useState(() => narrowQuery()?.matches ?? false);
  useEffect(() => {
    const query = narrowQuery();
    if (!query) return;
    const update = () => setNarrow(query.matches);
    update();
    query.addEventListener("change", update);
    return () => query.removeEventListener("change", update);
  }, []);
  return narrow;
}

export function Sidebar() {
  const drift = usePendingDrift();
  const activePanel = useUiStore((s) => s.activePanel);
  const narrow = useNarrowWindow();
  const sidebarOpen = useUiStore((s) => s.sidebarOpen) && !narrow;
  const setActivePanel = useUiStore((s) => s.setActivePanel);
  const toggleSidebar = useUiStore((s) => s.toggleSidebar);
  return (
    <nav
      aria-label="Main"
      className={cn("flex h-full shrink-0 flex-col border-r bg-sidebar text-sidebar-foreground transition-all duration-200", sidebarOpen ? "w-56" : "w-14")}
    >
      <div className="flex h-12 items-center justify-between px-2">
        {sidebarOpen && <span className="px-2 font-bold">Quorvane</span>}
        <Button variant="ghost" size="icon" aria-label="Toggle sidebar" onClick={toggleSidebar}>
          {sidebarOpen ? <PanelLeftClose className="h-4 w-4" /> : <PanelLeft className="h-4 w-4" />}
        </Button>
      </div>
      <Separator />
      <ul className="flex flex-1 flex-col gap-0.5 overflow-y-auto p-2">
        {SIDEBAR_PANELS.map((entry) => {
          const Icon = entry.icon;
          const active = entry.id === activePanel;
          return (
            <li key={entry.id} className="relative">
              <button
                type="button"
                title={`${entry.label} (${shortcutLabel(entry.shortcut as string)})`}
                aria-keyshortcuts={shortcutLabel(entry.shortcut as string)}
                aria-current={active ? "page" : undefined}
                aria-label={sidebarOpen ? undefined : (entry.label ?? undefined)}
                onClick={() => setActivePanel(entry.id)}
                className={cn(
                  "relative flex w-full items-center gap-3 rounded-md px-2 py-1.5 text-sm hover:bg-sidebar-accent",
                  active && "bg-sidebar-accent font-medium",
                )}
              >
                {Icon && <Icon className="h-4 w-4 shrink-0" aria-hidden />}
                {sidebarOpen && <span className="truncate">{entry.label}</span>}
                {entry.id === "version-history" && drift.waiting > 0 && !sidebarOpen && <DriftBadge pending={drift} open={false} />}
              </button>
              {entry.id === "version-history" && drift.waiting > 0 && sidebarOpen && <DriftBadge pending={drift} open />}
            </li>
          );
        })}
      </ul>
    </nav>
  );
}

export function PanelHost({ onNewProject }: { onNewProject: () => void }) {
  const activePanel = useUiStore((s) => s.activePanel);
  const reachable = useConnectionStore((s) => s.reachable);
  if (!reachable && !isPanelLoaded(activePanel)) {
    return (
      <main className="min-h-0 flex-1 overflow-auto" data-testid="panel-host">
        <PanelSkeleton />
      </main>
    );
  }
  const Panel = PANEL_COMPONENTS[activePanel];
  return (
    <main id="main-content" tabIndex={-1} className="min-h-0 flex-1 overflow-auto focus:outline-none" data-testid="panel-host">
      {/* Keyed by the panel: moving to another panel clears a failed one. */}
      <RenderBoundary key={activePanel} scope="panel">
        <Suspense fallback={<PanelSkeleton />}>{Panel ? <Panel onNewProject={onNewProject} /> : null}</Suspense>
      </RenderBoundary>
    </main>
  );
}

// Whether a modal dialog or sheet is open: the page behind it is not the user's now, so no
// shortcut acts on it (a second dialog over the first, a panel switched behind it).
export function modalOpen(): boolean {
  if (typeof document === "undefined") return false;
  return document.querySelector('[role="dialog"][aria-modal="true"], [role="alertdialog"], [role="dialog"][data-state="open"]') !== null;
}

// The window-wide shortcuts: Alt+Shift with a catalogue key switches panels, Alt+Shift+N opens
// the new-project dialog and "?" lists them. Every Ctrl key is the browser's (tabs, zoom, find,
// print, save page): the page neither acts on one nor stops it. Keys typed into a field stay the
// field's, and nothing acts while a dialog is open.
export function handleShellKey(event: KeyboardEvent, openNewProject: () => void, openHelp: () => void = () => {}): void {
  const altShift = event.altKey && event.shiftKey && !event.ctrlKey && !event.metaKey;
  if (isTypingTarget(event.target)) {
    // In a field the page's own keys do nothing, and are not left to the browser either (which
    // would act on some of them, opening a tab). A key that types a character of its own with
    // Alt (a layout's Option characters) is the field's.
    if (altShift && (event.code === "KeyN" || PAGE_SHORTCUT_PANELS[event.code]) && pageKeyTypesNothing(event)) event.preventDefault();
    return;
  }
  if (modalOpen()) {
    // The page's own keys stay the page's while a dialog is open: they do nothing, and the
    // browser does not take them instead (Chromium moves the keyboard focus out of the page on
    // some Alt+Shift keys it is left).
    if (altShift && (event.code === "KeyN" || PAGE_SHORTCUT_PANELS[event.code])) event.preventDefault();
    return;
  }
  if (altShift) {
    if (event.code === "KeyN") {
      event.preventDefault();
      openNewProject();
      return;
    }
    const panel = PAGE_SHORTCUT_PANELS[event.code];
    if (panel) {
      event.preventDefault();
      useUiStore.getState().setActivePanel(panel);
    }
    return;
  }
  if (event.key === "?" && !event.ctrlKey && !event.altKey && !event.metaKey) {
    event.preventDefault();
    openHelp();
  }
}

// Whether an Alt+Shift key is the plain key of its code (P for KeyP, any key on a digit): one that
// types nothing into a field, so taking it from the browser takes nothing from the user.
function pageKeyTypesNothing(event: KeyboardEvent): boolean {
  if (event.code.startsWith("Digit") || event.code === "Slash") return true;
  const letter = event.code.startsWith("Key") ? event.code.slice(3).toLowerCase() : "";
  return letter !== "" && event.key.toLowerCase() === letter;
}

export type GateView = "loading" | "sign-in" | "shell";

export function gateView(state: {
  isLoading: boolean;
  isAuthenticated: boolean;
  sessionToken: string | null;
  verificationError: string | null;
  clerkConfigured: boolean | null;
}): GateView {
  if (state.isLoading || state.clerkConfigured === null) return "loading";
  if (!state.clerkConfigured) return "shell";
  if (state.isAuthenticated) return "shell";
  if (state.sessionToken && state.verificationError) return "shell";
  return "sign-in";
}

export function AppShell() {
  const [newProjectOpen, setNewProjectOpen] = useState(false);
  const [helpOpen, setHelpOpen] = useState(false);
  useShellStartup();
  useWorkspaceFollowsProject();
  const isLoading = useAuthStore((s) => s.isLoading);
  const isAuthenticated = useAuthStore((s) => s.isAuthenticated);
  const sessionToken = useAuthStore((s) => s.sessionToken);
  const verificationError = useAuthStore((s) => s.verificationError);
  const clerkConfigured = useHealthStore((s) => s.clerkConfigured);
  const connected = usePageConnection((s) => s.connected);
  useEffect(() => {
    const onKey = (event: KeyboardEvent) =>
      handleShellKey(
        event,
        () => setNewProjectOpen(true),
        () => setHelpOpen(true),
      );
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
  // A tab that cannot reach its application shows only how to get one that can.
  if (!connected) return <NotConnectedScreen />;
  const view = gateView({ isLoading, isAuthenticated, sessionToken, verificationError, clerkConfigured });
  if (view === "loading") {
    return (
      <div className="flex h-screen w-screen items-center justify-center">
        <p className="text-sm text-muted-foreground">Setting up your workspace...</p>
      </div>
    );
  }
  if (view === "sign-in") return <SignInScreen />;
  return (
    <div className="flex h-screen w-screen overflow-hidden">
      {/* The first stop of the keyboard: past the sidebar and header to the panel itself. */}
      <a
        href="#main-content"
        className="sr-only z-50 rounded-md bg-background px-3 py-2 text-sm font-medium shadow focus:not-sr-only focus:absolute focus:left-2 focus:top-2"
      >
        Skip to content
      </a>
      <Sidebar />
      <div className="flex min-w-0 flex-1 flex-col">
        <AppHeader onNewProject={() => setNewProjectOpen(true)} />
        <NotRunningNotice />
        <SessionCheckNotice />
        <StalePathBanner />
        <PanelHost onNewProject={() => setNewProjectOpen(true)} />
      </div>
      <NewProjectDialog open={newProjectOpen} onOpenChange={setNewProjectOpen} />
      <ShortcutHelp open={helpOpen} onOpenChange={setHelpOpen} />
    </div>
  );
}
