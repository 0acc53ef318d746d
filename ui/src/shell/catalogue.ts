// The catalogue of panels: the one screen shown at a time is chosen by `activePanel`; each
// panel has a sidebar label (fourteen in sidebar order; the import wizard has none), a header
// title, an icon and a keyboard shortcut.

import type { LucideIcon } from "lucide-react";
import {
  BookOpen,
  FileText,
  FolderOpen,
  History,
  Layers,
  LayoutDashboard,
  ListTodo,
  Network,
  Search,
  Settings,
  User,
  Wand2,
  Webhook,
  Workflow,
} from "lucide-react";

export interface PanelEntry {
  id: string;
  label: string | null;
  title: string;
  icon: LucideIcon | null;
  // The key after "Alt+Shift+" (a browser keeps Ctrl with a digit or letter for itself); null
  // for none.
  shortcut: string | null;
}

// The modifier a browser leaves to the page: Alt+Shift with a digit or letter. Alt+digit alone
// switches tabs in Chromium and Firefox on Linux, Ctrl+digit everywhere.
export const PAGE_SHORTCUT_PREFIX = "Alt+Shift+";

// The physical key of each shortcut key, for Alt+Shift presses: with Shift held the key value
// is a symbol or a capital, which differs between layouts, while the key code does not.
export function shortcutCode(key: string): string {
  if (/^[0-9]$/.test(key)) return `Digit${key}`;
  if (/^[a-z]$/.test(key)) return `Key${key.toUpperCase()}`;
  if (key === "/") return "Slash";
  return "";
}

// How the interface names a panel's shortcut: "Alt+Shift+2", "Alt+Shift+G".
export function shortcutLabel(key: string): string {
  return PAGE_SHORTCUT_PREFIX + key.toUpperCase();
}

export const PANELS: readonly PanelEntry[] = [
  { id: "dashboard", label: "Dashboard", title: "Dashboard", icon: LayoutDashboard, shortcut: "1" },
  { id: "spec-editor", label: "Spec Editor", title: "Spec Editor", icon: FileText, shortcut: "2" },
  { id: "phase-planner", label: "Phase Planner", title: "Phase Planner", icon: Layers, shortcut: "3" },
  { id: "task-manager", label: "Tickets", title: "Tickets", icon: ListTodo, shortcut: "4" },
  { id: "decision-log", label: "Decision Log", title: "Decision Log", icon: BookOpen, shortcut: "5" },
  { id: "hook-editor", label: "Hook Editor", title: "Hook Editor", icon: Webhook, shortcut: "6" },
  { id: "version-history", label: "Version History", title: "Version History", icon: History, shortcut: "7" },
  { id: "topology", label: "Topology", title: "Topology", icon: Workflow, shortcut: "8" },
  { id: "context-editor", label: "Context Editor", title: "Context Editor", icon: Network, shortcut: "9" },
  { id: "project-settings", label: "Project Settings", title: "Project Settings", icon: Settings, shortcut: "g" },
  { id: "novicoder", label: "Novi Coder", title: "Novi Coder", icon: Wand2, shortcut: "v" },
  { id: "projects", label: "Projects", title: "Projects", icon: FolderOpen, shortcut: "p" },
  { id: "account-auth", label: "Account", title: "Account & Auth", icon: User, shortcut: "0" },
  { id: "search", label: "Search", title: "Search", icon: Search, shortcut: "/" },
  { id: "project-import", label: null, title: "Import Project", icon: null, shortcut: null },
];

export const SIDEBAR_PANELS = PANELS.filter((entry) => entry.label !== null);

// Alt+Shift key code to panel.
export const PAGE_SHORTCUT_PANELS: Readonly<Record<string, string>> = Object.fromEntries([
  ...PANELS.filter((entry) => entry.shortcut !== null).map((entry) => [shortcutCode(entry.shortcut as string), entry.id]),
  ["KeyK", "search"],
]);

// Every shortcut, as the help overlay lists them.
export const SHORTCUT_HELP: readonly { keys: string; action: string }[] = [
  ...SIDEBAR_PANELS.map((entry) => ({ keys: shortcutLabel(entry.shortcut as string), action: `Open ${entry.label}` })),
  { keys: shortcutLabel("k"), action: "Open Search" },
  { keys: shortcutLabel("n"), action: "New project" },
  { keys: "?", action: "Show these shortcuts" },
  // A screen's own key, not the shell's: it acts in the Spec Editor's fields too.
  { keys: "Ctrl+S", action: "Save the Spec Editor's tab (while it is shown)" },
];

export function panelTitle(id: string): string {
  return PANELS.find((entry) => entry.id === id)?.title ?? "Quorvane";
}

// Marks the code editor and the rich-text editor, whose insides are not plain fields: the
// screens that mount them put this attribute on their container.
export const EDITOR_ATTRIBUTE = "data-typing-area";

// True when a key event from this target belongs to what the user is typing into.
export function isTypingTarget(target: EventTarget | null): boolean {
  let element: Element | null = target instanceof Element ? target : null;
  if (!element && typeof document !== "undefined") element = document.activeElement;
  if (!element) return false;
  const tag = element.tagName;
  if (tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT") return true;
  if (element instanceof HTMLElement && element.isContentEditable) return true;
  return element.closest(`[${EDITOR_ATTRIBUTE}]`) !== null;
}
