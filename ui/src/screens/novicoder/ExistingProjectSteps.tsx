// The results of the steps after an existing codebase's analysis: the gaps filled, the phases
// mapped onto what exists, the plan forward and the decisions recovered.

import { Badge, Card } from "../../widgets/basics";
import { PhaseCards, TaskCards } from "./PlanCards";
import type { NoviCoderAnswer } from "./records";
import { ClarifyingQuestions } from "./ResultChoices";
import { Box, ColourBadge, Notes, Section, spaced, type Colour } from "./resultParts";
import { asText } from "./draft";

export function GapFillStep({ result: r }: { result: NoviCoderAnswer }) {
  const coverageColour = (value: string): Colour => (value === "complete" ? "green" : value === "missing" ? "red" : "amber");
  return (
    <>
      {r.coverage_assessment !== null && (
        <Section title="Coverage Assessment">
          <div className="flex flex-wrap gap-2">
            {r.coverage_assessment.map(([key, value]) => (
              <Box key={key}>
                {spaced(key)} <ColourBadge colour={coverageColour(value)}>{value}</ColourBadge>
              </Box>
            ))}
          </div>
        </Section>
      )}
      {r.proposed_values.length > 0 && (
        <Section title={`Proposed Values (${r.proposed_values.length})`}>
          {r.proposed_values.map((p, i) => (
            <div key={i} className="text-sm">
              <Badge variant="outline">{p.field}</Badge> {p.value} <em>{p.rationale}</em>
            </div>
          ))}
        </Section>
      )}
      {r.questions.length > 0 && (
        <Section title={`Open Questions (${r.questions.length})`} colour="amber">
          <ClarifyingQuestions questions={r.questions} />
        </Section>
      )}
    </>
  );
}

export function PhaseMapExistingStep({ result: r }: { result: NoviCoderAnswer }) {
  return (
    <>
      {r.current_state_summary !== null && <p className="text-sm italic">{r.current_state_summary}</p>}
      <PhaseCards phases={r.phases ?? []} withStatus />
      {r.warnings.length > 0 && (
        <Box colour="amber">
          <strong>Warnings</strong>
          <ul className="list-disc pl-5">
            {r.warnings.map((w, i) => (
              <li key={i}>{w}</li>
            ))}
          </ul>
        </Box>
      )}
    </>
  );
}

export function ForwardPlanStep({ result: r }: { result: NoviCoderAnswer }) {
  return (
    <>
      <TaskCards tasks={r.tasks ?? []} existing />
      <Notes notes={r.notes} />
    </>
  );
}

export function DecisionBackfillStep({ result: r }: { result: NoviCoderAnswer }) {
  const sourceColour: Record<string, Colour> = { inferred_from_code: "blue", imported_from_docs: "purple", user_stated: "green" };
  return (
    <>
      {(r.decisions ?? []).map((d, i) => {
        const source = d.source ?? "inferred_from_code";
        const alternatives = d.alternatives_considered ?? [];
        return (
          <Card key={i} className="space-y-1 p-3 text-sm">
            <div className="flex flex-wrap gap-1">
              <Badge variant="outline">{d.category}</Badge>
              <ColourBadge colour={sourceColour[source] ?? "blue"}>{spaced(source)}</ColourBadge>
              <Badge variant="outline">{d.rationale_confidence ?? "medium"} conf</Badge>
            </div>
            <strong>{d.decision}</strong>
            <p>{d.rationale}</p>
            {d.source_detail !== null && <p className="text-xs italic">{d.source_detail}</p>}
            {alternatives.length > 0 && (
              <p className="flex flex-wrap items-center gap-1 text-xs">
                Alternatives considered
                {alternatives.map((a, j) => (
                  <Badge key={j} variant="secondary">
                    {asText(a)}
                  </Badge>
                ))}
              </p>
            )}
          </Card>
        );
      })}
      <Notes notes={r.notes} />
    </>
  );
}
