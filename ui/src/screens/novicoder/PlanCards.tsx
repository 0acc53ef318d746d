// The cards of a plan's phases and of its tasks, shared by the steps that plan a new project and
// the ones that plan the rest of an existing one.

import { Badge, Card } from "../../widgets/basics";
import type { ModelPhase, ModelTask } from "./records";
import { Box, ColourBadge, type Colour } from "./resultParts";

export function PhaseCards({ phases, withStatus }: { phases: ModelPhase[]; withStatus: boolean }) {
  const statusColour: Record<string, Colour> = { completed: "green", active: "amber", planned: "blue" };
  return (
    <div className="space-y-2">
      {phases.map((phase, i) => {
        const features = phase.features_included ?? [];
        const deliverables = phase.deliverables;
        const status = phase.status ?? "planned";
        return (
          <Card key={i} className="space-y-1 p-3 text-sm">
            <div className="flex items-center gap-2">
              <span className="flex h-6 w-6 items-center justify-center rounded-full bg-primary text-xs text-primary-foreground">{i + 1}</span>
              <strong>{phase.name}</strong>
              {phase.estimated_effort !== null && <Badge variant="outline">{phase.estimated_effort}</Badge>}
              {withStatus && <ColourBadge colour={statusColour[status] ?? "blue"}>{status}</ColourBadge>}
            </div>
            <p>{phase.description}</p>
            {phase.boundary !== null && <p className="text-xs">Boundary: {phase.boundary}</p>}
            {phase.features_included !== null && (!withStatus || features.length > 0) && (
              <p className="flex flex-wrap items-center gap-1 text-xs">
                Features:{" "}
                {features.map((f, j) => (
                  <Badge key={j} variant="secondary">
                    {f}
                  </Badge>
                ))}
              </p>
            )}
            {deliverables.length > 0 && (
              <div className="text-xs">
                Deliverables:
                <ul className="list-disc pl-5">
                  {deliverables.map((d, j) => (
                    <li key={j}>{d}</li>
                  ))}
                </ul>
              </div>
            )}
            {phase.acceptance_criteria !== null && <Box colour="green">Acceptance: {phase.acceptance_criteria}</Box>}
          </Card>
        );
      })}
    </div>
  );
}

export function TaskCards({ tasks, existing }: { tasks: ModelTask[]; existing: boolean }) {
  return (
    <div className="space-y-2">
      {tasks.map((task, i) => {
        const constraints = task.constraints;
        return (
          <Card key={i} className="space-y-1 p-3 text-sm">
            <div className="flex items-center gap-2">
              <span className="flex h-6 w-6 items-center justify-center rounded-full border text-xs">{task.task_order ?? i + 1}</span>
              <strong>{task.name}</strong>
              {task.estimated_hours !== null && <Badge variant="outline">{task.estimated_hours}</Badge>}
              {constraints.length > 0 && <Badge variant="secondary">{constraints.length} constraints</Badge>}
            </div>
            {task.spec !== null && <p className="whitespace-pre-wrap">{task.spec}</p>}
            {task.acceptance_criteria !== null && <p className="text-green-700">Acceptance: {task.acceptance_criteria}</p>}
            {existing && task.existing_code_notes !== null && <Box colour="blue">Existing code: {task.existing_code_notes}</Box>}
          </Card>
        );
      })}
    </div>
  );
}
