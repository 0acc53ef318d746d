// The results of the first steps of a new project: the idea's facts and questions, the goal,
// the scope, the stack and the constraints.

import { Badge } from "../../widgets/basics";
import type { NoviCoderAnswer } from "./records";
import { ClarifyingQuestions, DecisionFork } from "./ResultChoices";
import { Box, chosenRow, Section, StackTable } from "./resultParts";

export function IdeaCaptureStep({ result: r }: { result: NoviCoderAnswer }) {
  const facts = r.extracted_facts ?? [];
  return (
    <>
      {facts.length > 0 && (
        <Section title="Extracted Facts">
          {facts.map((fact, i) => (
            <div key={i} className="flex items-center gap-2 text-sm">
              <Badge variant={fact.source === "stated" ? "default" : "secondary"}>{fact.source}</Badge>
              <span>{fact.fact}</span>
              {fact.confidence !== null && <Badge variant="outline">{fact.confidence} conf</Badge>}
            </div>
          ))}
        </Section>
      )}
      {r.clarifying_questions.length > 0 && (
        <Section title="Clarifying Questions">
          <ClarifyingQuestions questions={r.clarifying_questions} />
        </Section>
      )}
    </>
  );
}

export function GoalStatementStep({ result: r }: { result: NoviCoderAnswer }) {
  return (
    <>
      <Section title="Goal Statement">
        <Box>{r.goal_statement ?? ""}</Box>
      </Section>
      <Section title="Target User">
        <Box>{r.target_user ?? ""}</Box>
      </Section>
      {r.rationale !== null && <p className="text-sm italic text-muted-foreground">{r.rationale}</p>}
    </>
  );
}

export function ScopeDefinitionStep({ result: r }: { result: NoviCoderAnswer }) {
  const scopeIn = r.scope_in ?? [];
  const scopeOut = r.scope_out ?? [];
  return (
    <div className="grid gap-3 md:grid-cols-2">
      <Section title={`In Scope (${scopeIn.length})`} colour="green">
        {scopeIn.map((entry, i) => (
          <Box key={i} colour="green">
            <strong>{entry.capability}</strong> <span>{entry.rationale}</span>
          </Box>
        ))}
      </Section>
      <Section title={`Out of Scope (${scopeOut.length})`} colour="red">
        {scopeOut.map((entry, i) => (
          <Box key={i} colour="red">
            <strong>{entry.non_goal}</strong> <span>{entry.rationale}</span>
          </Box>
        ))}
      </Section>
    </div>
  );
}

export function TechStackStep({ result: r, interactive }: { result: NoviCoderAnswer; interactive: boolean }) {
  const stack = r.stack ?? [];
  return (
    <>
      {stack.length > 0 && (
        <Section title="Technology Stack">
          <StackTable rows={stack.map(chosenRow)} columns={["Category", "Choice", "Rationale"]} />
        </Section>
      )}
      {r.fork !== null && <DecisionFork fork={r.fork} interactive={interactive} />}
    </>
  );
}

export function ConstraintsStep({ result: r }: { result: NoviCoderAnswer }) {
  const constraints = r.constraints ?? [];
  const decisions = r.decisions ?? [];
  return (
    <>
      {constraints.length > 0 && (
        <Section title={`Constraints (${constraints.length})`}>
          {constraints.map((entry, i) => (
            <div key={i} className="text-sm">
              <Badge variant="outline">{entry.category ?? "general"}</Badge> <strong>{entry.constraint}</strong> <span>{entry.rationale}</span>
            </div>
          ))}
        </Section>
      )}
      {decisions.length > 0 && (
        <Section title={`Decisions (${decisions.length})`}>
          {decisions.map((entry, i) => (
            <p key={i} className="text-sm">
              <strong>{entry.decision}</strong> {entry.rationale}
            </p>
          ))}
        </Section>
      )}
      {r.uncovered_questions.length > 0 && (
        <Section title="Uncovered Areas" colour="amber">
          <ClarifyingQuestions questions={r.uncovered_questions} />
        </Section>
      )}
    </>
  );
}
