// The results of a new project's planning steps: the features by priority, the phases and the
// final review.

import { Badge, Card } from "../../widgets/basics";
import { cn } from "../../widgets/cn";
import { PhaseCards } from "./PlanCards";
import type { NoviCoderAnswer } from "./records";
import { Box, COLOURS, Section, spaced, type Colour } from "./resultParts";

export function FeatureBreakdownStep({ result: r }: { result: NoviCoderAnswer }) {
  const groups: [string, Colour][] = [
    ["must_have", "red"],
    ["should_have", "amber"],
    ["nice_to_have", "blue"],
  ];
  const features = r.features ?? [];
  return (
    <>
      {groups.map(([priority, colour]) => {
        const members = features.filter((f) => f.priority === priority);
        if (members.length === 0) return null;
        return (
          <Section key={priority} title={`${spaced(priority)} (${members.length})`} colour={colour}>
            {members.map((feature, i) => (
              <Box key={i}>
                <strong>{feature.name}</strong>
                <p>{feature.description}</p>
                {feature.depends_on.length > 0 && <p className="text-xs">Depends on: {feature.depends_on.join(", ")}</p>}
              </Box>
            ))}
          </Section>
        );
      })}
    </>
  );
}

export function PhaseDecomposeStep({ result: r }: { result: NoviCoderAnswer }) {
  return (
    <>
      <PhaseCards phases={r.phases ?? []} withStatus={false} />
      {r.post_mvp.length > 0 && (
        <Section title="Post-MVP">
          <div className="flex flex-wrap gap-1">
            {r.post_mvp.map((p, i) => (
              <Badge key={i} variant="outline">
                {p}
              </Badge>
            ))}
          </div>
        </Section>
      )}
    </>
  );
}

export function ReviewCreateStep({ result: r }: { result: NoviCoderAnswer }) {
  const verdict = r.verdict ?? "";
  const verdictColour: Colour = verdict === "ready" ? "green" : verdict === "review_recommended" ? "amber" : "red";
  return (
    <>
      {r.summary !== null && (
        <Section title="Project Summary">
          <Box>{r.summary}</Box>
        </Section>
      )}
      {r.verdict !== null && (
        <Box colour={verdictColour}>
          <strong>{spaced(verdict).toUpperCase()}</strong>
          <p>{r.verdict_explanation}</p>
        </Box>
      )}
      {r.tensions.length > 0 && (
        <Section title={`Issues (${r.tensions.length})`} colour="red">
          {r.tensions.map((t, i) => (
            <Card key={i} className={cn("space-y-1 p-2 text-sm", t.severity === "high" && COLOURS.red, t.severity === "medium" && COLOURS.amber)}>
              <div className="flex gap-1">
                <Badge variant={t.severity === "high" ? "destructive" : t.severity === "medium" ? "secondary" : "outline"}>{t.severity}</Badge>
                <Badge variant="outline">{t.type}</Badge>
              </div>
              <p>{t.description}</p>
              {t.suggestion !== null && <p>Suggestion: {t.suggestion}</p>}
              {t.affected_areas !== null && (
                <div className="flex flex-wrap gap-1">
                  {t.affected_areas.map((a, j) => (
                    <Badge key={j} variant="outline">
                      {a}
                    </Badge>
                  ))}
                </div>
              )}
            </Card>
          ))}
        </Section>
      )}
    </>
  );
}
