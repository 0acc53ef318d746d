// The header: the active panel's title, the workspace and project pickers, the MCP sidecar's
// status and the application version.

import { useEffect, useRef, useState, type ReactNode } from "react";
import { useQuery } from "@tanstack/react-query";
import { AlertCircle, Check, ChevronDown, FolderKanban, FolderOpen, Loader2, Plus } from "lucide-react";
import { queries } from "../client/queries";
import { useHealthStore, useProjectStore, useUiStore, useWorkspaceStore } from "../stores/stores";
import { Badge, Separator } from "../widgets/basics";
import { Button } from "../widgets/button";
import { cn } from "../widgets/cn";
import { APP_VERSION } from "./buildInfo";
import { panelTitle } from "./catalogue";

// A drop-down anchored to its button; any mouse press outside its own box closes it.
function DropDown({
  open,
  onOpenChange,
  trigger,
  heading,
  children,
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  trigger: ReactNode;
  heading: string;
  children: ReactNode;
}) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const onPress = (event: MouseEvent) => {
      if (box.current && !box.current.contains(event.target as Node)) onOpenChange(false);
    };
    document.addEventListener("mousedown", onPress);
    return () => document.removeEventListener("mousedown", onPress);
  }, [open, onOpenChange]);
  return (
    <div className="relative" ref={box}>
      {trigger}
      {open && (
        <div role="menu" aria-label={heading} className="absolute left-0 top-full z-40 mt-1 min-w-56 rounded-md border bg-popover p-1 text-popover-foreground shadow-md">
          <div className="px-2 py-1.5 text-xs font-semibold">{heading}</div>
          <Separator className="my-1" />
          {children}
        </div>
      )}
    </div>
  );
}

function MenuEntry({ onSelect, children }: { onSelect: () => void; children: ReactNode }) {
  return (
    <button type="button" role="menuitem" onClick={onSelect} className="flex w-full items-center gap-2 rounded-sm px-2 py-1.5 text-left text-sm hover:bg-accent">
      {children}
    </button>
  );
}

export function WorkspacePicker() {
  const workspaceName = useWorkspaceStore((s) => s.workspaceName);
  const projectName = useProjectStore((s) => s.projectName);
  const setWorkspace = useWorkspaceStore((s) => s.setWorkspace);
  const [open, setOpen] = useState(false);
  const workspaces = useQuery({ ...queries.workspaces(), enabled: workspaceName !== null });
  if (workspaceName === null) return null;
  const list = workspaces.data ?? [];
  if (list.length <= 1) {
    // A lone workspace named as the project (the one an import makes) says nothing the project
    // picker beside it does not.
    if (workspaceName === projectName) return null;
    return (
      <Badge variant="outline" className="gap-1" title={`Workspace: ${workspaceName}`}>
        <FolderKanban className="h-3 w-3" aria-hidden />
        <span className="text-muted-foreground">Workspace</span>
        <span>{workspaceName}</span>
      </Badge>
    );
  }
  return (
    <DropDown
      open={open}
      onOpenChange={setOpen}
      heading="Workspaces"
      trigger={
        <Button variant="ghost" size="sm" onClick={() => setOpen(!open)} aria-expanded={open} aria-label={`Workspace ${workspaceName}, workspace picker`}>
          <FolderKanban className="h-4 w-4" aria-hidden />
          <span className="text-xs text-muted-foreground">Workspace</span>{" "}
          <span>{workspaceName}</span>
          <ChevronDown className="h-3 w-3" aria-hidden />
        </Button>
      }
    >
      {list.map((workspace) => (
        <MenuEntry
          key={workspace.id}
          onSelect={() => {
            setWorkspace(workspace.id, String(workspace.name ?? ""));
            setOpen(false);
          }}
        >
          {String(workspace.name ?? workspace.id)}
        </MenuEntry>
      ))}
    </DropDown>
  );
}

export function ProjectPicker({ onNewProject }: { onNewProject: () => void }) {
  const projectId = useProjectStore((s) => s.projectId);
  const projectName = useProjectStore((s) => s.projectName);
  const setProject = useProjectStore((s) => s.setProject);
  const [open, setOpen] = useState(false);
  const projects = useQuery(queries.projects());
  const list = projects.data ?? [];
  // A project made elsewhere (another window, the API) is listed as soon as the picker opens.
  const toggle = () => {
    if (!open) void projects.refetch();
    setOpen(!open);
  };
  const shown = projectId ? (projectName ?? "Select Project") : "Select Project";
  return (
    <DropDown
      open={open}
      onOpenChange={setOpen}
      heading="Projects"
      trigger={
        <Button variant="ghost" size="sm" onClick={toggle} aria-expanded={open} aria-label={`Project ${shown}, project picker`}>
          <FolderOpen className="h-4 w-4" aria-hidden />
          <span className="text-xs text-muted-foreground">Project</span>{" "}
          <span>{shown}</span>
          <ChevronDown className="h-3 w-3" aria-hidden />
        </Button>
      }
    >
      {list.length === 0 ? (
        <div className="px-2 py-1.5 text-sm text-muted-foreground">No projects yet</div>
      ) : (
        list.map((project) => (
          <MenuEntry
            key={project.id}
            onSelect={() => {
              setProject(project.id, String(project.name ?? ""));
              setOpen(false);
            }}
          >
            {project.id === projectId ? <Check className="h-4 w-4" aria-hidden /> : <span className="inline-block h-4 w-4" />}
            {String(project.name ?? project.id)}
          </MenuEntry>
        ))
      )}
      <Separator className="my-1" />
      <MenuEntry
        onSelect={() => {
          setOpen(false);
          onNewProject();
        }}
      >
        <Plus className="h-4 w-4" aria-hidden />
        New Project...
      </MenuEntry>
    </DropDown>
  );
}

export interface SidecarView {
  kind: "error" | "spinner" | "dot";
  text: string;
  tone: "destructive" | "amber" | "muted" | "emerald";
}

export function sidecarView(state: {
  sidecarStatus: string;
  sidecarMessage: string | null;
  sidecarRestartCount: number;
  willRestart: boolean;
  gatewayConfigured: boolean;
}): SidecarView | null {
  const { sidecarStatus: status, sidecarMessage, sidecarRestartCount, willRestart, gatewayConfigured } = state;
  if (status === "failed" && (sidecarMessage ?? "").toLowerCase().includes("binary not found")) {
    return { kind: "error", text: "MCP Server not found", tone: "destructive" };
  }
  if (status === "failed" && !willRestart) return { kind: "error", text: "MCP Server disconnected", tone: "destructive" };
  if (status === "starting" && willRestart && sidecarRestartCount > 0) {
    return { kind: "spinner", text: `Reconnecting (${sidecarRestartCount}/3)...`, tone: "amber" };
  }
  if (status === "starting") return { kind: "spinner", text: "Connecting...", tone: "muted" };
  if (status === "running") {
    // Without a cloud gateway everything is local, which is no fault: the MCP server runs.
    return gatewayConfigured ? { kind: "dot", text: "Connected", tone: "emerald" } : { kind: "dot", text: "MCP server running", tone: "emerald" };
  }
  return null;
}

const TONES: Record<SidecarView["tone"], string> = {
  destructive: "text-destructive",
  // The 700 shades: the 600 ones fall below 4.5:1 against the white header.
  amber: "text-amber-700 dark:text-amber-400",
  muted: "text-muted-foreground",
  emerald: "text-emerald-700 dark:text-emerald-400",
};

export function SidecarStatusIndicator() {
  const sidecarStatus = useHealthStore((s) => s.sidecarStatus);
  const sidecarMessage = useHealthStore((s) => s.sidecarMessage);
  const sidecarRestartCount = useHealthStore((s) => s.sidecarRestartCount);
  const willRestart = useHealthStore((s) => s.willRestart);
  const gatewayConfigured = useHealthStore((s) => s.gatewayConfigured);
  const view = sidecarView({ sidecarStatus, sidecarMessage, sidecarRestartCount, willRestart, gatewayConfigured });
  if (!view) return null;
  return (
    <div className={cn("flex items-center gap-1.5 text-xs", TONES[view.tone])} data-testid="sidecar-status" title={view.text}>
      {view.kind === "error" && <AlertCircle className="h-3.5 w-3.5" aria-hidden />}
      {view.kind === "spinner" && <Loader2 className="h-3.5 w-3.5 animate-spin" aria-hidden />}
      {view.kind === "dot" && <span className="inline-block h-2 w-2 rounded-full bg-current" aria-hidden />}
      <span className="hidden sm:inline">{view.text}</span>
    </div>
  );
}

export function AppHeader({ onNewProject }: { onNewProject: () => void }) {
  const activePanel = useUiStore((s) => s.activePanel);
  return (
    <header className="flex h-12 shrink-0 items-center gap-3 border-b px-4">
      <h1 className="text-base font-semibold">{panelTitle(activePanel)}</h1>
      <WorkspacePicker />
      <ProjectPicker onNewProject={onNewProject} />
      <div className="ml-auto flex items-center gap-3">
        <SidecarStatusIndicator />
        <span className="text-xs text-muted-foreground">v{APP_VERSION}</span>
      </div>
    </header>
  );
}
