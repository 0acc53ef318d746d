// The results card under an assistant message of the guided flow: what the model produced for
// the message's step, with the three interactive parts (clarifying answers, the tech-stack
// decision fork, the architecture choice).

import { useState, type KeyboardEvent, type ReactNode } from "react";
import { Badge, Card, Input } from "../../widgets/basics";
import { Button } from "../../widgets/button";
import { cn } from "../../widgets/cn";
import type { ModelOutput } from "../../client/records";
import { asText, isRecord } from "./draft";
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
const list = (value: unknown): unknown[] => (Array.isArray(value) ? value : []);
const present = (value: unknown) => value !== undefined && value !== null;
const rec = (value: unknown): ModelOutput => (isRecord(value) ? value : {});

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

export function ClarifyingQuestions({ questions }: { questions: unknown[] }) {
  const answers = useNoviCoderSession((s) => s.clarifyingAnswers);
  const setAnswer = useNoviCoderSession((s) => s.setClarifyingAnswer);
  return (
    <div className="space-y-2">
      {questions.map((entry, i) => {
        const q = rec(entry);
        const question = asText(q.question);
        const options = list(q.options).map(asText);
        return (
          <Card key={`${question}-${i}`} className="space-y-1 p-3">
            <p className="text-sm font-medium">{question}</p>
            {present(q.why) && <p className="text-xs text-muted-foreground">{asText(q.why)}</p>}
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

export function DecisionFork({ fork, interactive }: { fork: ModelOutput; interactive: boolean }) {
  const [selected, setSelected] = useState<string | null>(null);
  const streaming = useNoviCoderSession((s) => s.isStreaming);
  const send = useNoviCoderSession((s) => s.sendMessage);
  const question = asText(fork.question);
  return (
    <Card className="space-y-2 border-amber-300 p-3">
      <h4 className="text-sm font-semibold">Decision required</h4>
      <p className="text-sm">{question}</p>
      {present(fork.context) && <p className="text-xs text-muted-foreground">{asText(fork.context)}</p>}
      <div className="grid gap-2 sm:grid-cols-2">
        {list(fork.options).map((entry, i) => {
          const option = rec(entry);
          const choice = asText(option.choice);
          const body = (
            <>
              <p className="font-medium">{choice}</p>
              <p className="text-xs text-green-700">Optimizes: {asText(option.optimizes_for)}</p>
              <p className="text-xs text-red-700">Trades: {asText(option.trades_away)}</p>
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

function initialChoice(value: unknown, catalogue: CatalogueOption[]): { key: string; custom: string } {
  if (typeof value !== "string" || value === "") return { key: "", custom: "" };
  if (value !== "custom" && catalogue.some((option) => option.key === value)) return { key: value, custom: "" };
  return { key: "custom", custom: value === "custom" ? "" : value };
}

function recommended(value: unknown, catalogue: CatalogueOption[]): string {
  if (typeof value !== "string" || value === "") return "";
  return value !== "custom" && catalogue.some((option) => option.key === value) ? value : "custom";
}

export function ArchitectureChooser({ result }: { result: ModelOutput }) {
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

  const rationale = rec(result.rationale);
  const rationaleLines = (["system", "pattern", "synergy"] as const).filter((key) => typeof rationale[key] === "string");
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
              <strong>{key === "system" ? "System:" : key === "pattern" ? "Pattern:" : "Synergy:"}</strong> {asText(rationale[key])}
            </p>
          ))}
        </Box>
      )}
    </div>
  );
}

function PhaseCards({ phases, withStatus }: { phases: unknown[]; withStatus: boolean }) {
  const statusColour: Record<string, Colour> = { completed: "green", active: "amber", planned: "blue" };
  return (
    <div className="space-y-2">
      {phases.map((entry, i) => {
        const phase = rec(entry);
        const features = list(phase.features_included);
        const deliverables = list(phase.deliverables);
        const status = typeof phase.status === "string" ? phase.status : "planned";
        return (
          <Card key={i} className="space-y-1 p-3 text-sm">
            <div className="flex items-center gap-2">
              <span className="flex h-6 w-6 items-center justify-center rounded-full bg-primary text-xs text-primary-foreground">{i + 1}</span>
              <strong>{asText(phase.name)}</strong>
              {present(phase.estimated_effort) && <Badge variant="outline">{asText(phase.estimated_effort)}</Badge>}
              {withStatus && <ColourBadge colour={statusColour[status] ?? "blue"}>{status}</ColourBadge>}
            </div>
            <p>{asText(phase.description)}</p>
            {present(phase.boundary) && <p className="text-xs">Boundary: {asText(phase.boundary)}</p>}
            {Array.isArray(phase.features_included) && (!withStatus || features.length > 0) && (
              <p className="flex flex-wrap items-center gap-1 text-xs">
                Features:{" "}
                {features.map((f, j) => (
                  <Badge key={j} variant="secondary">
                    {asText(f)}
                  </Badge>
                ))}
              </p>
            )}
            {deliverables.length > 0 && (
              <div className="text-xs">
                Deliverables:
                <ul className="list-disc pl-5">
                  {deliverables.map((d, j) => (
                    <li key={j}>{asText(d)}</li>
                  ))}
                </ul>
              </div>
            )}
            {present(phase.acceptance_criteria) && <Box colour="green">Acceptance: {asText(phase.acceptance_criteria)}</Box>}
          </Card>
        );
      })}
    </div>
  );
}

function TaskCards({ tasks, existing }: { tasks: unknown[]; existing: boolean }) {
  return (
    <div className="space-y-2">
      {tasks.map((entry, i) => {
        const task = rec(entry);
        const constraints = list(task.constraints);
        return (
          <Card key={i} className="space-y-1 p-3 text-sm">
            <div className="flex items-center gap-2">
              <span className="flex h-6 w-6 items-center justify-center rounded-full border text-xs">{present(task.task_order) ? asText(task.task_order) : i + 1}</span>
              <strong>{asText(task.name)}</strong>
              {present(task.estimated_hours) && <Badge variant="outline">{asText(task.estimated_hours)}</Badge>}
              {constraints.length > 0 && <Badge variant="secondary">{constraints.length} constraints</Badge>}
            </div>
            {present(task.spec) && <p className="whitespace-pre-wrap">{asText(task.spec)}</p>}
            {present(task.acceptance_criteria) && <p className="text-green-700">Acceptance: {asText(task.acceptance_criteria)}</p>}
            {existing && present(task.existing_code_notes) && <Box colour="blue">Existing code: {asText(task.existing_code_notes)}</Box>}
          </Card>
        );
      })}
    </div>
  );
}

function Notes({ notes }: { notes: unknown }) {
  const items = list(notes);
  if (items.length === 0) return null;
  return (
    <Section title="Notes">
      <ul className="list-disc pl-5 text-sm">
        {items.map((n, i) => (
          <li key={i}>{asText(n)}</li>
        ))}
      </ul>
    </Section>
  );
}

function StackTable({ rows, columns }: { rows: unknown[]; columns: [string, string, string] }) {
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
        {rows.map((entry, i) => {
          const row = rec(entry);
          const technology = columns[1] === "Choice" ? row.choice : row.technology;
          const third = columns[2] === "Rationale" ? row.rationale : row.detected_from;
          return (
            <tr key={i} className="border-t">
              <td>{asText(row.category)}</td>
              <td>
                <Badge variant="secondary">{asText(technology)}</Badge>
                {present(row.version) && <span className="ml-1 text-xs">v{asText(row.version)}</span>}
                {columns[1] === "Technology" && present(row.confidence) && (
                  <Badge variant="outline" className="ml-1">
                    {asText(row.confidence)}
                  </Badge>
                )}
              </td>
              <td className="hidden md:table-cell">{asText(third)}</td>
            </tr>
          );
        })}
      </tbody>
    </table>
  );
}

function StepBody({ step, result, interactive }: { step: string; result: ModelOutput; interactive: boolean }) {
  const r = result;
  switch (step) {
    case "idea_capture":
      return (
        <>
          {list(r.extracted_facts).length > 0 && (
            <Section title="Extracted Facts">
              {list(r.extracted_facts).map((entry, i) => {
                const fact = rec(entry);
                const source = typeof fact.source === "string" ? fact.source : "unknown";
                return (
                  <div key={i} className="flex items-center gap-2 text-sm">
                    <Badge variant={source === "stated" ? "default" : "secondary"}>{source}</Badge>
                    <span>{asText(fact.fact)}</span>
                    {present(fact.confidence) && <Badge variant="outline">{asText(fact.confidence)} conf</Badge>}
                  </div>
                );
              })}
            </Section>
          )}
          {list(r.clarifying_questions).length > 0 && (
            <Section title="Clarifying Questions">
              <ClarifyingQuestions questions={list(r.clarifying_questions)} />
            </Section>
          )}
        </>
      );
    case "goal_statement":
      return (
        <>
          <Section title="Goal Statement">
            <Box>{asText(r.goal_statement)}</Box>
          </Section>
          <Section title="Target User">
            <Box>{asText(r.target_user)}</Box>
          </Section>
          {present(r.rationale) && <p className="text-sm italic text-muted-foreground">{asText(r.rationale)}</p>}
        </>
      );
    case "scope_definition":
      return (
        <div className="grid gap-3 md:grid-cols-2">
          <Section title={`In Scope (${list(r.scope_in).length})`} colour="green">
            {list(r.scope_in).map((entry, i) => (
              <Box key={i} colour="green">
                <strong>{asText(rec(entry).capability)}</strong> <span>{asText(rec(entry).rationale)}</span>
              </Box>
            ))}
          </Section>
          <Section title={`Out of Scope (${list(r.scope_out).length})`} colour="red">
            {list(r.scope_out).map((entry, i) => (
              <Box key={i} colour="red">
                <strong>{asText(rec(entry).non_goal)}</strong> <span>{asText(rec(entry).rationale)}</span>
              </Box>
            ))}
          </Section>
        </div>
      );
    case "tech_stack":
      return (
        <>
          {list(r.stack).length > 0 && (
            <Section title="Technology Stack">
              <StackTable rows={list(r.stack)} columns={["Category", "Choice", "Rationale"]} />
            </Section>
          )}
          {isRecord(r.fork) && <DecisionFork fork={r.fork} interactive={interactive} />}
        </>
      );
    case "architecture":
      return <ArchitectureChooser result={r} />;
    case "constraints":
      return (
        <>
          {list(r.constraints).length > 0 && (
            <Section title={`Constraints (${list(r.constraints).length})`}>
              {list(r.constraints).map((entry, i) => (
                <div key={i} className="text-sm">
                  <Badge variant="outline">{typeof rec(entry).category === "string" ? asText(rec(entry).category) : "general"}</Badge>{" "}
                  <strong>{asText(typeof entry === "string" ? entry : rec(entry).constraint)}</strong> <span>{asText(rec(entry).rationale)}</span>
                </div>
              ))}
            </Section>
          )}
          {list(r.decisions).length > 0 && (
            <Section title={`Decisions (${list(r.decisions).length})`}>
              {list(r.decisions).map((entry, i) => (
                <p key={i} className="text-sm">
                  <strong>{asText(rec(entry).decision)}</strong> {asText(rec(entry).rationale)}
                </p>
              ))}
            </Section>
          )}
          {list(r.uncovered_questions).length > 0 && (
            <Section title="Uncovered Areas" colour="amber">
              <ClarifyingQuestions questions={list(r.uncovered_questions)} />
            </Section>
          )}
        </>
      );
    case "feature_breakdown": {
      const groups: [string, Colour][] = [
        ["must_have", "red"],
        ["should_have", "amber"],
        ["nice_to_have", "blue"],
      ];
      const features = list(r.features);
      return (
        <>
          {groups.map(([priority, colour]) => {
            const members = features.filter((f) => (typeof rec(f).priority === "string" ? rec(f).priority : "should_have") === priority);
            if (members.length === 0) return null;
            return (
              <Section key={priority} title={`${spaced(priority)} (${members.length})`} colour={colour}>
                {members.map((entry, i) => {
                  const feature = rec(entry);
                  const deps = list(feature.depends_on);
                  return (
                    <Box key={i}>
                      <strong>{asText(feature.name)}</strong>
                      <p>{asText(feature.description)}</p>
                      {deps.length > 0 && <p className="text-xs">Depends on: {deps.map(asText).join(", ")}</p>}
                    </Box>
                  );
                })}
              </Section>
            );
          })}
        </>
      );
    }
    case "phase_decompose":
      return (
        <>
          <PhaseCards phases={list(r.phases)} withStatus={false} />
          {list(r.post_mvp).length > 0 && (
            <Section title="Post-MVP">
              <div className="flex flex-wrap gap-1">
                {list(r.post_mvp).map((p, i) => (
                  <Badge key={i} variant="outline">
                    {asText(p)}
                  </Badge>
                ))}
              </div>
            </Section>
          )}
        </>
      );
    case "task_generation":
      return <TaskCards tasks={list(r.tasks)} existing={false} />;
    case "review_create": {
      const verdict = asText(r.verdict);
      const verdictColour: Colour = verdict === "ready" ? "green" : verdict === "review_recommended" ? "amber" : "red";
      return (
        <>
          {present(r.summary) && (
            <Section title="Project Summary">
              <Box>{asText(r.summary)}</Box>
            </Section>
          )}
          {present(r.verdict) && (
            <Box colour={verdictColour}>
              <strong>{spaced(verdict).toUpperCase()}</strong>
              <p>{asText(r.verdict_explanation)}</p>
            </Box>
          )}
          {list(r.tensions).length > 0 && (
            <Section title={`Issues (${list(r.tensions).length})`} colour="red">
              {list(r.tensions).map((entry, i) => {
                const t = rec(entry);
                const severity = typeof t.severity === "string" ? t.severity : "low";
                return (
                  <Card key={i} className={cn("space-y-1 p-2 text-sm", severity === "high" && COLOURS.red, severity === "medium" && COLOURS.amber)}>
                    <div className="flex gap-1">
                      <Badge variant={severity === "high" ? "destructive" : severity === "medium" ? "secondary" : "outline"}>{severity}</Badge>
                      <Badge variant="outline">{typeof t.type === "string" ? t.type : "unknown"}</Badge>
                    </div>
                    <p>{asText(t.description)}</p>
                    {present(t.suggestion) && <p>Suggestion: {asText(t.suggestion)}</p>}
                    {Array.isArray(t.affected_areas) && (
                      <div className="flex flex-wrap gap-1">
                        {t.affected_areas.map((a, j) => (
                          <Badge key={j} variant="outline">
                            {asText(a)}
                          </Badge>
                        ))}
                      </div>
                    )}
                  </Card>
                );
              })}
            </Section>
          )}
        </>
      );
    }
    case "codebase_analysis": {
      const identity = rec(r.project_identity);
      const architecture = rec(r.architecture);
      const state = rec(r.current_state);
      return (
        <>
          {isRecord(r.project_identity) && (
            <Section title="Project Identity">
              <p className="text-sm">Name: {asText(identity.inferred_name)}</p>
              <p className="text-sm">Goal: {asText(identity.inferred_goal)}</p>
              <p className="text-sm">Target user: {asText(identity.inferred_target_user)}</p>
              {present(identity.confidence) && <Badge variant="outline">{asText(identity.confidence)} confidence</Badge>}
            </Section>
          )}
          {list(r.tech_stack).length > 0 && (
            <Section title="Detected Tech Stack">
              <StackTable rows={list(r.tech_stack)} columns={["Category", "Technology", "Detected From"]} />
            </Section>
          )}
          {isRecord(r.architecture) && (
            <Section title="Architecture">
              {present(architecture.pattern) && <Badge variant="secondary">{asText(architecture.pattern)}</Badge>}
              <p className="text-sm">{asText(architecture.description)}</p>
              <ul className="list-disc pl-5 text-sm">
                {list(architecture.key_observations).map((o, i) => (
                  <li key={i}>{asText(o)}</li>
                ))}
              </ul>
            </Section>
          )}
          {isRecord(r.current_state) && (
            <Section title="Current State">
              <div className="grid gap-2 md:grid-cols-3">
                {(
                  [
                    ["built", "green"],
                    ["in_progress", "amber"],
                    ["planned", "blue"],
                  ] as [string, Colour][]
                ).map(([key, colour]) => (
                  <Box key={key} colour={colour}>
                    <strong>
                      {spaced(key)} ({list(state[key]).length})
                    </strong>
                    {list(state[key]).map((item, i) => (
                      <p key={i}>• {asText(item)}</p>
                    ))}
                  </Box>
                ))}
              </div>
              {present(state.overall_assessment) && <p className="text-sm italic">{asText(state.overall_assessment)}</p>}
            </Section>
          )}
          {list(r.existing_constraints).length > 0 && (
            <Section title={`Existing Constraints (${list(r.existing_constraints).length})`}>
              {list(r.existing_constraints).map((entry, i) => {
                const c = rec(entry);
                return (
                  <div key={i} className="text-sm">
                    <Badge variant="outline">{spaced(typeof c.source === "string" ? c.source : "inferred")}</Badge> {asText(c.constraint)}{" "}
                    <span className="text-xs text-muted-foreground">
                      {asText(c.detected_from)}
                      {present(c.source_file) && ` — ${asText(c.source_file)}`}
                    </span>
                  </div>
                );
              })}
            </Section>
          )}
          {list(r.existing_decisions).length > 0 && (
            <Section title={`Existing Decisions (${list(r.existing_decisions).length})`}>
              {list(r.existing_decisions).map((entry, i) => {
                const d = rec(entry);
                return (
                  <div key={i} className="text-sm">
                    <strong>{asText(d.decision)}</strong> {asText(d.rationale)}{" "}
                    <span className="text-xs text-muted-foreground">
                      {spaced(d.source)}
                      {present(d.source_file) && ` — ${asText(d.source_file)}`}
                    </span>
                  </div>
                );
              })}
            </Section>
          )}
          {list(r.contradictions).length > 0 && (
            <Section title={`Contradictions (${list(r.contradictions).length})`} colour="red">
              {list(r.contradictions).map((entry, i) => {
                const c = rec(entry);
                return (
                  <Box key={i} colour="red">
                    <p>{asText(c.description)}</p>
                    <div className="grid grid-cols-2 gap-2">
                      <Box>Docs say: {asText(c.documentation_says)}</Box>
                      <Box>Code shows: {asText(c.code_shows)}</Box>
                    </div>
                  </Box>
                );
              })}
            </Section>
          )}
        </>
      );
    }
    case "gap_fill": {
      const coverage = rec(r.coverage_assessment);
      const coverageColour = (value: string): Colour => (value === "complete" ? "green" : value === "missing" ? "red" : "amber");
      return (
        <>
          {isRecord(r.coverage_assessment) && (
            <Section title="Coverage Assessment">
              <div className="flex flex-wrap gap-2">
                {Object.entries(coverage).map(([key, value]) => (
                  <Box key={key}>
                    {spaced(key)} <ColourBadge colour={coverageColour(asText(value))}>{asText(value)}</ColourBadge>
                  </Box>
                ))}
              </div>
            </Section>
          )}
          {list(r.proposed_values).length > 0 && (
            <Section title={`Proposed Values (${list(r.proposed_values).length})`}>
              {list(r.proposed_values).map((entry, i) => {
                const p = rec(entry);
                return (
                  <div key={i} className="text-sm">
                    <Badge variant="outline">{asText(p.field)}</Badge> {Array.isArray(p.value) ? p.value.map(asText).join(", ") : asText(p.value)}{" "}
                    <em>{asText(p.rationale)}</em>
                  </div>
                );
              })}
            </Section>
          )}
          {list(r.questions).length > 0 && (
            <Section title={`Open Questions (${list(r.questions).length})`} colour="amber">
              <ClarifyingQuestions questions={list(r.questions)} />
            </Section>
          )}
        </>
      );
    }
    case "phase_map_existing":
      return (
        <>
          {present(r.current_state_summary) && <p className="text-sm italic">{asText(r.current_state_summary)}</p>}
          <PhaseCards phases={list(r.phases)} withStatus />
          {list(r.warnings).length > 0 && (
            <Box colour="amber">
              <strong>Warnings</strong>
              <ul className="list-disc pl-5">
                {list(r.warnings).map((w, i) => (
                  <li key={i}>{asText(w)}</li>
                ))}
              </ul>
            </Box>
          )}
        </>
      );
    case "forward_plan":
      return (
        <>
          <TaskCards tasks={list(r.tasks)} existing />
          <Notes notes={r.notes} />
        </>
      );
    case "decision_backfill": {
      const sourceColour: Record<string, Colour> = { inferred_from_code: "blue", imported_from_docs: "purple", user_stated: "green" };
      return (
        <>
          {list(r.decisions).map((entry, i) => {
            const d = rec(entry);
            const source = typeof d.source === "string" ? d.source : "inferred_from_code";
            const alternatives = list(d.alternatives_considered);
            return (
              <Card key={i} className="space-y-1 p-3 text-sm">
                <div className="flex flex-wrap gap-1">
                  <Badge variant="outline">{asText(d.category)}</Badge>
                  <ColourBadge colour={sourceColour[source] ?? "blue"}>{spaced(source)}</ColourBadge>
                  <Badge variant="outline">{typeof d.rationale_confidence === "string" ? d.rationale_confidence : "medium"} conf</Badge>
                </div>
                <strong>{asText(d.decision)}</strong>
                <p>{asText(d.rationale)}</p>
                {present(d.source_detail) && <p className="text-xs italic">{asText(d.source_detail)}</p>}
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
      return <pre className="overflow-x-auto text-xs">{JSON.stringify(r, null, 2)}</pre>;
  }
}

export function StepResults({ step, result, interactive }: { step: string; result: ModelOutput; interactive: boolean }) {
  return (
    <Card className="space-y-3 p-3" aria-label={`${stepTitle(step)} — Results`} role="region">
      <h3 className="font-semibold">{stepTitle(step)} — Results</h3>
      <StepBody step={step} result={result} interactive={interactive} />
    </Card>
  );
}
