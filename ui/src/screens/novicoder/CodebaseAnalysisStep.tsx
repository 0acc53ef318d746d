// The results of an existing codebase's analysis: what the project seems to be, its detected
// stack and architecture, how far it is built, the constraints and decisions found, and where
// the documents and the code disagree.

import { Badge } from "../../widgets/basics";
import type { NoviCoderAnswer } from "./records";
import { Box, detectedRow, Section, spaced, StackTable } from "./resultParts";

export function CodebaseAnalysisStep({ result: r }: { result: NoviCoderAnswer }) {
  const identity = r.project_identity;
  const architecture = r.architecture;
  const state = r.current_state;
  return (
    <>
      {identity !== null && (
        <Section title="Project Identity">
          <p className="text-sm">Name: {identity.inferred_name}</p>
          <p className="text-sm">Goal: {identity.inferred_goal}</p>
          <p className="text-sm">Target user: {identity.inferred_target_user}</p>
          {identity.confidence !== null && <Badge variant="outline">{identity.confidence} confidence</Badge>}
        </Section>
      )}
      {r.tech_stack.length > 0 && (
        <Section title="Detected Tech Stack">
          <StackTable rows={r.tech_stack.map(detectedRow)} columns={["Category", "Technology", "Detected From"]} />
        </Section>
      )}
      {architecture !== null && (
        <Section title="Architecture">
          {architecture.pattern !== null && <Badge variant="secondary">{architecture.pattern}</Badge>}
          <p className="text-sm">{architecture.description}</p>
          <ul className="list-disc pl-5 text-sm">
            {architecture.key_observations.map((o, i) => (
              <li key={i}>{o}</li>
            ))}
          </ul>
        </Section>
      )}
      {state !== null && (
        <Section title="Current State">
          <div className="grid gap-2 md:grid-cols-3">
            {(
              [
                ["built", "green"],
                ["in_progress", "amber"],
                ["planned", "blue"],
              ] as const
            ).map(([key, colour]) => (
              <Box key={key} colour={colour}>
                <strong>
                  {spaced(key)} ({state[key].length})
                </strong>
                {state[key].map((item, i) => (
                  <p key={i}>• {item}</p>
                ))}
              </Box>
            ))}
          </div>
          {state.overall_assessment !== null && <p className="text-sm italic">{state.overall_assessment}</p>}
        </Section>
      )}
      {r.existing_constraints.length > 0 && (
        <Section title={`Existing Constraints (${r.existing_constraints.length})`}>
          {r.existing_constraints.map((c, i) => (
            <div key={i} className="text-sm">
              <Badge variant="outline">{spaced(c.source)}</Badge> {c.constraint}{" "}
              <span className="text-xs text-muted-foreground">
                {c.detected_from}
                {c.source_file !== null && ` — ${c.source_file}`}
              </span>
            </div>
          ))}
        </Section>
      )}
      {r.existing_decisions.length > 0 && (
        <Section title={`Existing Decisions (${r.existing_decisions.length})`}>
          {r.existing_decisions.map((d, i) => (
            <div key={i} className="text-sm">
              <strong>{d.decision}</strong> {d.rationale}{" "}
              <span className="text-xs text-muted-foreground">
                {spaced(d.source)}
                {d.source_file !== null && ` — ${d.source_file}`}
              </span>
            </div>
          ))}
        </Section>
      )}
      {r.contradictions.length > 0 && (
        <Section title={`Contradictions (${r.contradictions.length})`} colour="red">
          {r.contradictions.map((c, i) => (
            <Box key={i} colour="red">
              <p>{c.description}</p>
              <div className="grid grid-cols-2 gap-2">
                <Box>Docs say: {c.documentation_says}</Box>
                <Box>Code shows: {c.code_shows}</Box>
              </div>
            </Box>
          ))}
        </Section>
      )}
    </>
  );
}
