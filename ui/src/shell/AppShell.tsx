// The working shell: sidebar, header and the panel region, with the window-wide keyboard
// shortcuts. The sign-in gate, the header's pickers and status, the notice banner and the
// start-up checks hang off this frame.

import { Suspense, useEffect, useState } from "react";
import { PanelLeft, PanelLeftClose } from "lucide-react";
import { useUiStore } from "../stores/stores";
import { Button } from "../widgets/button";
import { Separator, Skeleton } from "../widgets/basics";
import { cn } from "../widgets/cn";
import { PANEL_COMPONENTS } from "./panels";
import { RenderBoundary } from "./errors";
import { NewProjectDialog } from "../screens/projects/NewProjectDialog";
import { SHORTCUT_PANELS, SIDEBAR_PANELS, isTypingTarget, panelTitle } from "./catalogue";

export function PanelSkeleton() {
  return (
    <div className="flex flex-col gap-4 p-6" data-testid="panel-skeleton">
      <Skeleton className="h-8 w-1/3" />
      <Skeleton className="h-64 w-full" />
      <Skeleton className="h-32 w-full" />
    </div>
  );
}

export function Sidebar() {
  const activePanel = useUiStore((s) => s.activePanel);
  const sidebarOpen = useUiStore((s) => s.sidebarOpen);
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
            <li key={entry.id}>
              <button
                type="button"
                title={`${entry.label} (Ctrl+${entry.shortcut})`}
                aria-current={active ? "page" : undefined}
                aria-label={sidebarOpen ? undefined : (entry.label ?? undefined)}
                onClick={() => setActivePanel(entry.id)}
                className={cn(
                  "flex w-full items-center gap-3 rounded-md px-2 py-1.5 text-sm hover:bg-sidebar-accent",
                  active && "bg-sidebar-accent font-medium",
                )}
              >
                {Icon && <Icon className="h-4 w-4 shrink-0" aria-hidden />}
                {sidebarOpen && <span className="truncate">{entry.label}</span>}
              </button>
            </li>
          );
        })}
      </ul>
    </nav>
  );
}

export function PanelHost({ onNewProject }: { onNewProject: () => void }) {
  const activePanel = useUiStore((s) => s.activePanel);
  const Panel = PANEL_COMPONENTS[activePanel];
  return (
    <main className="min-h-0 flex-1 overflow-auto" data-testid="panel-host">
      {/* Keyed by the panel: moving to another panel clears a failed one. */}
      <RenderBoundary key={activePanel} scope="panel">
        <Suspense fallback={<PanelSkeleton />}>{Panel ? <Panel onNewProject={onNewProject} /> : null}</Suspense>
      </RenderBoundary>
    </main>
  );
}

// The window-wide shortcuts: Ctrl with a catalogue key switches panels; keys typed into a field
// stay the field's.
export function handleShellKey(event: KeyboardEvent, openNewProject: () => void): void {
  if (isTypingTarget(event.target)) return;
  const ui = useUiStore.getState();
  if (event.ctrlKey && event.shiftKey && event.key === "V") {
    event.preventDefault();
    ui.setActivePanel(ui.activePanel === "novicoder" ? "dashboard" : "novicoder");
    return;
  }
  if (!event.ctrlKey) return;
  if (event.key === "n") {
    event.preventDefault();
    openNewProject();
    return;
  }
  if (event.key === "k") {
    event.preventDefault();
    ui.setActivePanel("search");
    return;
  }
  if (event.key === "s") {
    event.preventDefault();
    return;
  }
  const panel = SHORTCUT_PANELS[event.key];
  if (panel) {
    event.preventDefault();
    ui.setActivePanel(panel);
  }
}

export function AppShell() {
  const [newProjectOpen, setNewProjectOpen] = useState(false);
  const activePanel = useUiStore((s) => s.activePanel);
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => handleShellKey(event, () => setNewProjectOpen(true));
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
  return (
    <div className="flex h-screen w-screen overflow-hidden">
      <Sidebar />
      <div className="flex min-w-0 flex-1 flex-col">
        <header className="flex h-12 shrink-0 items-center gap-3 border-b px-4">
          <h1 className="text-base font-semibold">{panelTitle(activePanel)}</h1>
        </header>
        <PanelHost onNewProject={() => setNewProjectOpen(true)} />
      </div>
      <NewProjectDialog open={newProjectOpen} onOpenChange={setNewProjectOpen} />
    </div>
  );
}
