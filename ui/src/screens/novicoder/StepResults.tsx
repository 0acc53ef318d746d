// The results card under an assistant message of the guided flow: what the model produced for
// the message's step, with the three interactive parts (clarifying answers, the tech-stack
// decision fork, the architecture choice).

import { useState, type KeyboardEvent, type ReactNode } from "react";
import { Badge, Card, Input } from "../../widgets/basics";
import { Button } from "../../widgets/button";
import { cn } from "../../widgets/cn";
import type { DecisionFork as Fork, DetectedTech, ModelPhase, ModelQuestion, ModelTask, NoviCoderAnswer, StackChoice } from "./records";
import { asText } from "./draft";
import { useNoviCoderSession } from "./sessionStore";
import { DESIGN_PATTERNS, stepTitle, SYSTEM_ARCHITECTURES, type CatalogueOption } from "./steps";

const COLOURS = {
  green: "border-green-300 bg-green-50 text-green-800",
  amber: "border-amber-300 bg-amber-50 text-amber-800",
  red: "border-red-300 bg-red-50 text-red-800",
  blue: "border-blue-300 bg-blue-50 text-blue-800",
  purple: "border-purple-300 bg-purple-50 text-purple-800",
} as const;
type Colour = keyof typeof COLOURS;

const spaced = (value: unknown) => asText(value).replace(/_/g, " ");

function Section({ title, children, colour }: { title: string; children: ReactNode; colour?: Colour }) {
  return (
    <section className="space-y-2">
      <h4 className={cn("text-sm font-semibold", colour && COLOURS[colour].split(" ").at(-1))}>{title}</h4>
      {children}
    </section>
  );
}

function ColourBadge({ colour, children }: { colour: Colour; children: ReactNode }) {
  return <span className={cn("inline-flex rounded-md border px-2 py-0.5 text-xs font-semibold", COLOURS[colour])}>{children}</span>;
}

function Box({ children, colour }: { children: ReactNode; colour?: Colour }) {
  return <div className={cn("rounded-md border p-2 text-sm", colour ? COLOURS[colour] : "bg-muted/40")}>{children}</div>;
}

function activate(event: KeyboardEvent, run: () => void) {
  if (event.key === "Enter" || event.key === " ") {
    event.preventDefault();
    run();
  }
}

export function ClarifyingQuestions({ questions }: { questions: ModelQuestion[] }) {
  const answers = useNoviCoderSession((s) => s.clarifyingAnswers);
  const setAnswer = useNoviCoderSession((s) => s.setClarifyingAnswer);
  return (
    <div className="space-y-2">
      {questions.map((q, i) => {
        const question = q.question;
        const options = q.options;
        return (
          <Card key={`${question}-${i}`} className="space-y-1 p-3">
            <p className="text-sm font-medium">{question}</p>
            {q.why !== null && <p className="text-xs text-muted-foreground">{q.why}</p>}
            {options.length === 0 ? (
              <p className="text-xs italic text-muted-foreground">Type your answer in the box below.</p>
            ) : (
              <div className="flex flex-wrap gap-1" role="group" aria-label={question}>
                {options.map((option) => {
                  const picked = answers[question] === option;
                  return (
                    <Badge
                      key={option}
                      role="button"
                      tabIndex={0}
                      aria-pressed={picked}
                      variant={picked ? "default" : "outline"}
                      className="cursor-pointer"
                      onClick={() => setAnswer(question, option)}
                      onKeyDown={(event) => activate(event, () => setAnswer(question, option))}
                    >
                      {option}
                    </Badge>
                  );
                })}
              </div>
            )}
          </Card>
        );
      })}
    </div>
  );
}

export function DecisionFork({ fork, interactive }: { fork: Fork; interactive: boolean }) {
  const [selected, setSelected] = useState<string | null>(null);
  const streaming = useNoviCoderSession((s) => s.isStreaming);
  const send = useNoviCoderSession((s) => s.sendMessage);
  const question = fork.question;
  return (
    <Card className="space-y-2 border-amber-300 p-3">
      <h4 className="text-sm font-semibold">Decision required</h4>
      <p className="text-sm">{question}</p>
      {fork.context !== null && <p className="text-xs text-muted-foreground">{fork.context}</p>}
      <div className="grid gap-2 sm:grid-cols-2">
        {fork.options.map((option, i) => {
          const choice = option.choice;
          const body = (
            <>
              <p className="font-medium">{choice}</p>
              <p className="text-xs text-green-700">Optimizes: {option.optimizes_for}</p>
              <p className="text-xs text-red-700">Trades: {option.trades_away}</p>
            </>
          );
          return interactive ? (
            <div
              key={`${choice}-${i}`}
              role="button"
              tabIndex={0}
              aria-pressed={selected === choice}
              onClick={() => setSelected(choice)}
              onKeyDown={(event) => activate(event, () => setSelected(choice))}
              className={cn("cursor-pointer rounded-md border p-2 text-sm", selected === choice && "border-primary ring-2 ring-primary")}
            >
              {body}
            </div>
          ) : (
            <div key={`${choice}-${i}`} className="rounded-md border p-2 text-sm">
              {body}
            </div>
          );
        })}
      </div>
      {interactive && (
        <Button size="sm" disabled={selected === null || streaming} onClick={() => selected && void send(`For "${question}", go with: ${selected}.`)}>
          Use this choice
        </Button>
      )}
    </Card>
  );
}

function initialChoice(value: string | null, catalogue: CatalogueOption[]): { key: string; custom: string } {
  if (value === null || value === "") return { key: "", custom: "" };
  if (value !== "custom" && catalogue.some((option) => option.key === value)) return { key: value, custom: "" };
  return { key: "custom", custom: value === "custom" ? "" : value };
}

function recommended(value: string | null, catalogue: CatalogueOption[]): string {
  if (value === null || value === "") return "";
  return value !== "custom" && catalogue.some((option) => option.key === value) ? value : "custom";
}

export function ArchitectureChooser({ result }: { result: NoviCoderAnswer }) {
  const update = useNoviCoderSession((s) => s.updateArchitectureSelection);
  const [system, setSystem] = useState(() => initialChoice(result.system_architecture, SYSTEM_ARCHITECTURES));
  const [pattern, setPattern] = useState(() => initialChoice(result.design_pattern, DESIGN_PATTERNS));

  const publish = (nextSystem: typeof system, nextPattern: typeof pattern) => {
    const value = (choice: typeof system) => (choice.key === "custom" ? choice.custom : choice.key);
    const selection: { system_architecture?: string; design_pattern?: string } = {};
    if (value(nextSystem) !== "") selection.system_architecture = value(nextSystem);
    if (value(nextPattern) !== "") selection.design_pattern = value(nextPattern);
    update(selection);
  };

  const group = (
    title: string,
    catalogue: CatalogueOption[],
    choice: typeof system,
    recommendedKey: string,
    placeholder: string,
    change: (next: typeof system) => void,
  ) => (
    <Section title={title}>
      <div className="flex flex-wrap gap-2" role="radiogroup" aria-label={title}>
        {catalogue.map((option) => (
          <div
            key={option.key}
            role="radio"
            tabIndex={0}
            aria-checked={choice.key === option.key}
            onClick={() => change({ key: option.key, custom: option.key === "custom" ? choice.custom : "" })}
            onKeyDown={(event) => activate(event, () => change({ key: option.key, custom: option.key === "custom" ? choice.custom : "" }))}
            className={cn("w-48 cursor-pointer rounded-md border p-2 text-xs", choice.key === option.key && "border-primary ring-2 ring-primary")}
          >
            <div className="flex items-center gap-1">
              <strong className="text-sm">{option.label}</strong>
              {recommendedKey === option.key && <Badge variant="secondary">Recommended</Badge>}
            </div>
            <p className="text-muted-foreground">{option.description}</p>
          </div>
        ))}
      </div>
      {choice.key === "custom" && (
        <Input placeholder={placeholder} aria-label={placeholder} value={choice.custom} onChange={(event) => change({ key: "custom", custom: event.target.value })} />
      )}
    </Section>
  );

  const rationale = result.architecture_reasons;
  const rationaleLines = (["system", "pattern", "synergy"] as const).filter((key) => rationale[key] !== null);
  return (
    <div className="space-y-3">
      {group("System Architecture", SYSTEM_ARCHITECTURES, system, recommended(result.system_architecture, SYSTEM_ARCHITECTURES), "Describe your architecture", (next) => {
        setSystem(next);
        publish(next, pattern);
      })}
      {group("Design Pattern", DESIGN_PATTERNS, pattern, recommended(result.design_pattern, DESIGN_PATTERNS), "Describe your design pattern", (next) => {
        setPattern(next);
        publish(system, next);
      })}
      {rationaleLines.length > 0 && (
        <Box>
          <p className="font-semibold">AI Rationale</p>
          {rationaleLines.map((key) => (
            <p key={key}>
              <strong>{key === "system" ? "System:" : key === "pattern" ? "Pattern:" : "Synergy:"}</strong> {rationale[key]}
            </p>
          ))}
        </Box>
      )}
    </div>
  );
}

function PhaseCards({ phases, withStatus }: { phases: ModelPhase[]; withStatus: boolean }) {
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

function TaskCards({ tasks, existing }: { tasks: ModelTask[]; existing: boolean }) {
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

function Notes({ notes }: { notes: string[] }) {
  const items = notes;
  if (items.length === 0) return null;
  return (
    <Section title="Notes">
      <ul className="list-disc pl-5 text-sm">
        {items.map((n, i) => (
          <li key={i}>{n}</li>
        ))}
      </ul>
    </Section>
  );
}

// A row of either stack table: the chosen stack (with its rationale) or the detected one (with
// where it was found and how sure the analysis is).
interface StackRow {
  category: string;
  technology: string;
  detail: string;
  version: string | null;
  confidence: string | null;
}

const chosenRow = (row: StackChoice): StackRow => ({ category: row.category, technology: row.choice, detail: row.rationale, version: row.version, confidence: null });
const detectedRow = (row: DetectedTech): StackRow => ({
  category: row.category,
  technology: row.technology,
  detail: row.detected_from,
  version: row.version,
  confidence: row.confidence,
});

function StackTable({ rows, columns }: { rows: StackRow[]; columns: [string, string, string] }) {
  return (
    <table className="w-full text-left text-sm">
      <thead>
        <tr>
          <th>{columns[0]}</th>
          <th>{columns[1]}</th>
          <th className="hidden md:table-cell">{columns[2]}</th>
        </tr>
      </thead>
      <tbody>
        {rows.map((row, i) => {
          return (
            <tr key={i} className="border-t">
              <td>{row.category}</td>
              <td>
                <Badge variant="secondary">{row.technology}</Badge>
                {row.version !== null && <span className="ml-1 text-xs">v{row.version}</span>}
                {row.confidence !== null && (
                  <Badge variant="outline" className="ml-1">
                    {row.confidence}
                  </Badge>
                )}
              </td>
              <td className="hidden md:table-cell">{row.detail}</td>
            </tr>
          );
        })}
      </tbody>
    </table>
  );
}

function StepBody({ step, result, interactive }: { step: string; result: NoviCoderAnswer; interactive: boolean }) {
  const r = result;
  switch (step) {
    case "idea_capture": {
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
    case "goal_statement":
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
    case "scope_definition": {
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
    case "tech_stack": {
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
    case "architecture":
      return <ArchitectureChooser result={r} />;
    case "constraints": {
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
    case "feature_breakdown": {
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
    case "phase_decompose":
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
    case "task_generation":
      return <TaskCards tasks={r.tasks ?? []} existing={false} />;
    case "review_create": {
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
    case "codebase_analysis": {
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
    case "gap_fill": {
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
    case "phase_map_existing":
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
    case "forward_plan":
      return (
        <>
          <TaskCards tasks={r.tasks ?? []} existing />
          <Notes notes={r.notes} />
        </>
      );
    case "decision_backfill": {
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
