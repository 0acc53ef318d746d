// Which component each panel id shows. Panels used at every start come with the shell; the
// heavier ones are fetched the first time they are shown and stay loaded afterwards.

import { lazy, type ComponentType } from "react";
import { DashboardPanel } from "../screens/dashboard/DashboardPanel";
import { PhasePlanner } from "../screens/phases/PhasePlanner";
import { TicketsPanel } from "../screens/tickets/TicketsPanel";
import { DecisionLog } from "../screens/decisions/DecisionLog";
import { HookEditor } from "../screens/hooks/HookEditor";
import { NovicoderScreen } from "../screens/novicoder/NovicoderScreen";
import { ProjectsScreen } from "../screens/projects/ProjectsScreen";
import { AccountScreen } from "../screens/account/AccountScreen";
import { SearchPanel } from "../screens/search/SearchPanel";

export interface PanelProps {
  onNewProject: () => void;
}

const SpecPanel = lazy(() => import("../screens/spec/SpecPanel").then((m) => ({ default: m.SpecPanel })));
const VersionHistory = lazy(() => import("../screens/history/VersionHistory").then((m) => ({ default: m.VersionHistory })));
const Topology = lazy(() => import("../screens/topology/Topology").then((m) => ({ default: m.Topology })));
const ContextEditor = lazy(() => import("../screens/context/ContextEditor").then((m) => ({ default: m.ContextEditor })));
const ProjectSettings = lazy(() => import("../screens/settings/ProjectSettings").then((m) => ({ default: m.ProjectSettings })));
const ProjectImport = lazy(() => import("../screens/import/ProjectImport").then((m) => ({ default: m.ProjectImport })));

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
