// The Dashboard's three summary cards: the tech stack with the project's creation date, the phase
// progress with the active phase, and the agent adapter with whether it is installed.

import { AlertTriangle, ArrowRight } from "lucide-react";
import type { Adapter, Phase } from "../../client/records";
import type { StackEntry } from "../../shared/fieldReaders";
import type { PanelId } from "../../stores/stores";
import { Badge, Card, CardContent, CardHeader, CardTitle, Separator } from "../../widgets/basics";
import { Button } from "../../widgets/button";
import { formatDate } from "../../widgets/format";
import type { AgentConnection } from "./agentSetup";
import { TechStack } from "./TechStack";

export type PhaseLike = Pick<Phase, "name" | "status">;

export function phaseProgress(phases: readonly PhaseLike[]): { percent: number; active: PhaseLike | null } {
  const complete = phases.filter((phase) => phase.status === "complete").length;
  const percent = phases.length === 0 ? 0 : Math.round((complete / phases.length) * 100);
  const active = phases.find((phase) => phase.status === "active") ?? phases[0] ?? null;
  return { percent, active };
}

export function SummaryCards({
  stack,
  languages,
  created,
  progress,
  adapterRecord,
  flagged,
  connection,
  setActivePanel,
  openWizard,
}: {
  stack: StackEntry[];
  languages: string[];
  created: string;
  progress: ReturnType<typeof phaseProgress>;
  adapterRecord: Adapter | undefined;
  flagged: boolean;
  connection: AgentConnection;
  setActivePanel: (panel: PanelId) => void;
  openWizard: () => void;
}) {
  return (
    <div className="grid grid-cols-1 gap-4 md:grid-cols-3">
      <Card>
        <CardHeader>
          <CardTitle>Tech Stack</CardTitle>
        </CardHeader>
        <CardContent className="flex flex-col gap-2">
          <TechStack entries={stack} languages={languages} />
          <Separator />
          <p className="text-xs text-muted-foreground">Created {created ? formatDate(created) : "—"}</p>
          <Button variant="ghost" className="w-full" onClick={() => setActivePanel("spec-editor")}>
            Edit Spec <ArrowRight className="h-4 w-4" aria-hidden />
          </Button>
        </CardContent>
      </Card>
      <Card>
        <CardHeader>
          <CardTitle>Phase Progress</CardTitle>
        </CardHeader>
        <CardContent className="flex flex-col gap-2">
          <div className="flex items-center gap-2">
            <div className="h-2 flex-1 rounded bg-muted" role="progressbar" aria-label="Phase progress" aria-valuenow={progress.percent} aria-valuemin={0} aria-valuemax={100}>
              <div className="h-2 rounded bg-primary" style={{ width: `${progress.percent}%` }} />
            </div>
            <span className="text-sm">{progress.percent}%</span>
          </div>
          {progress.active && (
            <p className="text-sm">
              Active: <Badge variant="secondary">{progress.active.name}</Badge>
            </p>
          )}
          <Button variant="ghost" onClick={() => setActivePanel("phase-planner")}>
            View Phases
          </Button>
        </CardContent>
      </Card>
      <Card>
        <CardHeader>
          <CardTitle>Agent Adapter</CardTitle>
        </CardHeader>
        <CardContent className="flex flex-col gap-2">
          {adapterRecord ? (
            <>
              <p className="flex items-center gap-1 font-medium">
                {adapterRecord.name}
                {(flagged || connection.state === "missing") && (
                  <AlertTriangle className="h-3.5 w-3.5 text-red-600" aria-label={connection.state === "missing" ? "Not installed" : "Not confirmed"} />
                )}
              </p>
              <p className="text-xs text-muted-foreground">
                {Math.round(adapterRecord.max_context_tokens / 1000)}K tokens | {adapterRecord.multi_step_reliability} reliability
              </p>
              {flagged && <p className="text-xs text-red-600">Default — not confirmed</p>}
              {connection.state === "missing" && connection.agentName && (
                <p className="text-xs text-red-600">Not installed in this project — the agent cannot reach Quorvane</p>
              )}
              {connection.state === "connected" && <p className="text-xs text-emerald-700 dark:text-emerald-400">Installed for {connection.agentName}</p>}
            </>
          ) : (
            <p className="text-sm text-muted-foreground">Not configured</p>
          )}
          <Button variant="ghost" onClick={openWizard}>
            Configure Agent
          </Button>
        </CardContent>
      </Card>
    </div>
  );
}
