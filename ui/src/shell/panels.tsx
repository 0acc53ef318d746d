// Which component each panel id shows. Only the dashboard, the first screen after start, comes
// with the shell; every other panel, with its heavy parts (the code editor, the rich-text
// editor, graph layout, Markdown rendering), is fetched the first time it is shown and stays
// loaded afterwards, so the first paint waits for none of them.

import { lazy, type ComponentType } from "react";
import { afterProof } from "../client/pageSession";
import { DashboardPanel } from "../screens/dashboard/DashboardPanel";

export interface PanelProps {
  onNewProject: () => void;
}

// Panels whose code is here. While the application is not running a panel not yet loaded is
// not fetched (the fetch would fail, and a failed module load stays failed for the page's life):
// the panel region waits until the application answers again, and the panel's code is fetched
// only once whoever answers has proven it is the application (another program may have taken
// the address meanwhile).
const loaded = new Set<string>(["dashboard"]);

export function isPanelLoaded(id: string): boolean {
  return loaded.has(id);
}

function lazyPanel<T extends ComponentType<PanelProps>>(id: string, load: () => Promise<{ default: T }>) {
  return lazy<T>(() =>
    afterProof().then(load).then((module) => {
      loaded.add(id);
      return module;
    }),
  );
}

const SpecPanel = lazyPanel("spec-editor", () => import("../screens/spec/SpecPanel").then((m) => ({ default: m.SpecPanel })));
const PhasePlanner = lazyPanel("phase-planner", () => import("../screens/phases/PhasePlanner").then((m) => ({ default: m.PhasePlanner })));
const TicketsPanel = lazyPanel("task-manager", () => import("../screens/tickets/TicketsPanel").then((m) => ({ default: m.TicketsPanel })));
const DecisionLog = lazyPanel("decision-log", () => import("../screens/decisions/DecisionLog").then((m) => ({ default: m.DecisionLog })));
const HookEditor = lazyPanel("hook-editor", () => import("../screens/hooks/HookEditor").then((m) => ({ default: m.HookEditor })));
const VersionHistory = lazyPanel("version-history", () => import("../screens/history/VersionHistory").then((m) => ({ default: m.VersionHistory })));
const Topology = lazyPanel("topology", () => import("../screens/topology/Topology").then((m) => ({ default: m.Topology })));
const ContextEditor = lazyPanel("context-editor", () => import("../screens/context/ContextEditor").then((m) => ({ default: m.ContextEditor })));
const ProjectSettings = lazyPanel("project-settings", () => import("../screens/settings/ProjectSettings").then((m) => ({ default: m.ProjectSettings })));
const NovicoderScreen = lazyPanel("novicoder", () => import("../screens/novicoder/NovicoderScreen").then((m) => ({ default: m.NovicoderScreen })));
const ProjectsScreen = lazyPanel("projects", () => import("../screens/projects/ProjectsScreen").then((m) => ({ default: m.ProjectsScreen })));
const AccountScreen = lazyPanel("account-auth", () => import("../screens/account/AccountScreen").then((m) => ({ default: m.AccountScreen })));
const SearchPanel = lazyPanel("search", () => import("../screens/search/SearchPanel").then((m) => ({ default: m.SearchPanel })));
const ProjectImport = lazyPanel("project-import", () => import("../screens/import/ProjectImport").then((m) => ({ default: m.ProjectImport })));

export const PANEL_COMPONENTS: Readonly<Record<string, ComponentType<PanelProps>>> = {
  dashboard: DashboardPanel,
  "spec-editor": SpecPanel,
  "phase-planner": PhasePlanner,
  "task-manager": TicketsPanel,
  "decision-log": DecisionLog,
  "hook-editor": HookEditor,
  "version-history": VersionHistory,
  topology: Topology,
  "context-editor": ContextEditor,
  "project-settings": ProjectSettings,
  novicoder: NovicoderScreen,
  projects: ({ onNewProject }) => <ProjectsScreen onNewProject={onNewProject} />,
  "account-auth": AccountScreen,
  search: SearchPanel,
  "project-import": ProjectImport,
};
