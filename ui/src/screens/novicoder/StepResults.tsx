// The results card under an assistant message of the guided flow: what the model produced for
// the message's step, drawn by that step's own component, with the three interactive parts
// (clarifying answers, the tech-stack decision fork, the architecture choice).

import { Card } from "../../widgets/basics";
import { ArchitectureChooser } from "./ArchitectureChooser";
import { CodebaseAnalysisStep } from "./CodebaseAnalysisStep";
import { DecisionBackfillStep, ForwardPlanStep, GapFillStep, PhaseMapExistingStep } from "./ExistingProjectSteps";
import { ConstraintsStep, GoalStatementStep, IdeaCaptureStep, ScopeDefinitionStep, TechStackStep } from "./IdeaSteps";
import { TaskCards } from "./PlanCards";
import { FeatureBreakdownStep, PhaseDecomposeStep, ReviewCreateStep } from "./PlanSteps";
import type { NoviCoderAnswer } from "./records";
import { stepTitle } from "./steps";

function StepBody({ step, result, interactive }: { step: string; result: NoviCoderAnswer; interactive: boolean }) {
  const r = result;
  switch (step) {
    case "idea_capture":
      return <IdeaCaptureStep result={r} />;
    case "goal_statement":
      return <GoalStatementStep result={r} />;
    case "scope_definition":
      return <ScopeDefinitionStep result={r} />;
    case "tech_stack":
      return <TechStackStep result={r} interactive={interactive} />;
    case "architecture":
      return <ArchitectureChooser result={r} />;
    case "constraints":
      return <ConstraintsStep result={r} />;
    case "feature_breakdown":
      return <FeatureBreakdownStep result={r} />;
    case "phase_decompose":
      return <PhaseDecomposeStep result={r} />;
    case "task_generation":
      return <TaskCards tasks={r.tasks ?? []} existing={false} />;
    case "review_create":
      return <ReviewCreateStep result={r} />;
    case "codebase_analysis":
      return <CodebaseAnalysisStep result={r} />;
    case "gap_fill":
      return <GapFillStep result={r} />;
    case "phase_map_existing":
      return <PhaseMapExistingStep result={r} />;
    case "forward_plan":
      return <ForwardPlanStep result={r} />;
    case "decision_backfill":
      return <DecisionBackfillStep result={r} />;
    default:
      return <pre className="overflow-x-auto text-xs">{JSON.stringify(JSON.parse(r.json), null, 2)}</pre>;
  }
}

export function StepResults({ step, result, interactive }: { step: string; result: NoviCoderAnswer; interactive: boolean }) {
  return (
    <Card className="space-y-3 p-3" aria-label={`${stepTitle(step)} — Results`} role="region">
      <h3 className="font-semibold">{stepTitle(step)} — Results</h3>
      <StepBody step={step} result={result} interactive={interactive} />
    </Card>
  );
}
