import { isJsonObject, listOf, numberOrNull, object, text, textOrNull, type JsonObject } from "../../client/records";

// The language model's structured answer to a turn, read once here. Its members depend on the
// step, and a model may leave any of them out or give one of another type: texts the cards show
// read as display text (a number or an object shown as it is written), a member the draft folds
// in is null when the answer has none (so the draft keeps what it had), a list that is not a
// list is empty. Content the page only hands on (a decision's alternatives, a task's
// constraints) stays as the model wrote it.

// A value as display text: texts as they are, anything else as JSON (nothing for null/undefined).
export function displayText(value: unknown): string {
  if (value === undefined || value === null) return "";
  if (typeof value === "string") return value;
  if (typeof value === "number" || typeof value === "boolean") return String(value);
  return JSON.stringify(value);
}

const shown = (o: JsonObject, name: string): string => displayText(o[name]);
const shownOrNull = (o: JsonObject, name: string): string | null => (o[name] === undefined || o[name] === null ? null : displayText(o[name]));
const shownList = (o: JsonObject, name: string): string[] => listOf(o[name], displayText);
const listOrNull = <T>(o: JsonObject, name: string, read: (entry: unknown) => T): T[] | null =>
  Array.isArray(o[name]) ? listOf(o[name], read) : null;
const arbitraryList = (o: JsonObject, name: string): unknown[] | null => (Array.isArray(o[name]) ? (o[name] as unknown[]) : null);
const objectOrNull = <T>(o: JsonObject, name: string, read: (member: JsonObject) => T): T | null =>
  isJsonObject(o[name]) ? read(o[name] as JsonObject) : null;

// The rich text of `message_to_user`: blocks of runs, invalid pieces dropped.
export interface RichRun {
  text: string;
  bold: boolean;
  italic: boolean;
  code: boolean;
}
export interface RichBlock {
  kind: "paragraph" | "bullet" | "number";
  runs: RichRun[];
}

export function readRichText(value: unknown): RichBlock[] {
  if (!Array.isArray(value)) return [];
  const blocks: RichBlock[] = [];
  for (const block of value) {
    if (!isJsonObject(block) || !Array.isArray(block.runs)) continue;
    const runs = block.runs
      .filter((run): run is JsonObject => isJsonObject(run) && typeof run.text === "string")
      .map((run) => ({ text: run.text as string, bold: run.bold === true, italic: run.italic === true, code: run.code === true }));
    if (runs.length === 0) continue;
    const kind = block.kind === "bullet" || block.kind === "number" ? block.kind : "paragraph";
    blocks.push({ kind, runs });
  }
  return blocks;
}

// Idea capture.
export interface ExtractedFact {
  fact: string;
  source: string; // "stated", "inferred", ...; "unknown" when missing
  confidence: string | null;
}

export function readExtractedFact(value: unknown): ExtractedFact {
  const o = object(value);
  return { fact: shown(o, "fact"), source: text(o, "source", "unknown"), confidence: shownOrNull(o, "confidence") };
}

// A question for the user (clarifying, uncovered area, open gap); no options means a free answer.
export interface ModelQuestion {
  question: string;
  why: string | null;
  options: string[];
}

const readModelQuestion = (value: unknown): ModelQuestion => {
  const o = object(value);
  return { question: shown(o, "question"), why: shownOrNull(o, "why"), options: shownList(o, "options") };
};

// Scope: a capability in, a non-goal out (a plain text entry is the non-goal itself).
export interface ScopeItem {
  capability: string;
  rationale: string;
}
export interface NonGoal {
  non_goal: string;
  rationale: string;
}

const readScopeItem = (value: unknown): ScopeItem => {
  const o = object(value);
  return { capability: shown(o, "capability"), rationale: shown(o, "rationale") };
};
const readNonGoal = (value: unknown): NonGoal => {
  const o = object(value);
  return { non_goal: typeof o.non_goal === "string" ? o.non_goal : displayText(value), rationale: shown(o, "rationale") };
};

// Tech stack: a choice per category (complete only with both as texts), and a fork for the user.
export interface StackChoice {
  category: string;
  choice: string;
  rationale: string;
  version: string | null;
  complete: boolean;
}
export interface ForkOption {
  choice: string;
  optimizes_for: string;
  trades_away: string;
}
export interface DecisionFork {
  question: string;
  context: string | null;
  options: ForkOption[];
}

const readStackChoice = (value: unknown): StackChoice => {
  const o = object(value);
  return {
    category: shown(o, "category"),
    choice: shown(o, "choice"),
    rationale: shown(o, "rationale"),
    version: shownOrNull(o, "version"),
    complete: typeof o.category === "string" && typeof o.choice === "string",
  };
};
const readDecisionFork = (o: JsonObject): DecisionFork => ({
  question: shown(o, "question"),
  context: shownOrNull(o, "context"),
  options: listOf(o.options, (entry) => {
    const option = object(entry);
    return { choice: shown(option, "choice"), optimizes_for: shown(option, "optimizes_for"), trades_away: shown(option, "trades_away") };
  }),
});

// Architecture: the chosen keys (or "custom" with its text), the reasons and the options left out.
export interface ArchitectureReasons {
  system: string | null;
  pattern: string | null;
  synergy: string | null;
}
export interface RejectedOption {
  option: string;
  why_not: string;
}

const readArchitectureReasons = (o: JsonObject): ArchitectureReasons => ({
  system: textOrNull(o, "system"),
  pattern: textOrNull(o, "pattern"),
  synergy: textOrNull(o, "synergy"),
});
const readRejectedOption = (value: unknown): RejectedOption => {
  const o = object(value);
  return { option: text(o, "option"), why_not: text(o, "why_not") };
};

// Constraints and decisions. A constraint given as a plain text is the constraint itself.
export interface ModelConstraint {
  constraint: string;
  category: string | null;
  rationale: string;
  alternatives_considered: unknown[] | null;
}
export interface ModelDecision {
  decision: string;
  rationale: string;
  category: string;
  source: string | null;
  source_detail: string | null;
  source_file: string | null;
  rationale_confidence: string | null;
  alternatives_considered: unknown[] | null;
}

export function readModelConstraint(value: unknown): ModelConstraint {
  if (typeof value === "string") return { constraint: value, category: null, rationale: "", alternatives_considered: null };
  const o = object(value);
  return { constraint: shown(o, "constraint"), category: textOrNull(o, "category"), rationale: shown(o, "rationale"), alternatives_considered: arbitraryList(o, "alternatives_considered") };
}

export function readModelDecision(value: unknown): ModelDecision {
  const o = object(value);
  return {
    decision: shown(o, "decision"),
    rationale: shown(o, "rationale"),
    category: shown(o, "category"),
    source: shownOrNull(o, "source"),
    source_detail: shownOrNull(o, "source_detail"),
    source_file: shownOrNull(o, "source_file"),
    rationale_confidence: textOrNull(o, "rationale_confidence"),
    alternatives_considered: arbitraryList(o, "alternatives_considered"),
  };
}

// Features, phases and tasks.
export interface ModelFeature {
  name: string;
  description: string;
  priority: string; // "must_have", "should_have" (when missing), "nice_to_have"
  depends_on: string[];
}
export interface ModelPhase {
  name: string;
  status: string | null;
  description: string;
  features_included: string[] | null;
  deliverables: string[];
  acceptance_criteria: string | null;
  boundary: string | null;
  estimated_effort: string | null;
  tasks: string[];
}
export interface ModelTask {
  name: string | null;
  task_order: number | null;
  spec: string | null;
  estimated_hours: string | null;
  acceptance_criteria: string | null;
  existing_code_notes: string | null;
  feature_refs: string[];
  constraints: unknown[];
  context_dependencies: unknown[];
}

export function readModelFeature(value: unknown): ModelFeature {
  const o = object(value);
  return { name: shown(o, "name"), description: shown(o, "description"), priority: text(o, "priority", "should_have"), depends_on: shownList(o, "depends_on") };
}

export function readModelPhase(value: unknown): ModelPhase {
  const o = object(value);
  return {
    name: shown(o, "name"),
    status: textOrNull(o, "status"),
    description: shown(o, "description"),
    features_included: listOrNull(o, "features_included", displayText),
    deliverables: shownList(o, "deliverables"),
    acceptance_criteria: shownOrNull(o, "acceptance_criteria"),
    boundary: shownOrNull(o, "boundary"),
    estimated_effort: shownOrNull(o, "estimated_effort"),
    tasks: shownList(o, "tasks"),
  };
}

export function readModelTask(value: unknown): ModelTask {
  const o = object(value);
  return {
    name: shownOrNull(o, "name"),
    task_order: numberOrNull(o, "task_order"),
    spec: shownOrNull(o, "spec"),
    estimated_hours: shownOrNull(o, "estimated_hours"),
    acceptance_criteria: shownOrNull(o, "acceptance_criteria"),
    existing_code_notes: shownOrNull(o, "existing_code_notes"),
    feature_refs: shownList(o, "feature_refs"),
    constraints: arbitraryList(o, "constraints") ?? [],
    context_dependencies: arbitraryList(o, "context_dependencies") ?? [],
  };
}

// Review: the verdict and the tensions found.
export interface Tension {
  severity: string; // "high", "medium", "low" (when missing)
  type: string;
  description: string;
  suggestion: string | null;
  affected_areas: string[] | null;
}

const readTension = (value: unknown): Tension => {
  const o = object(value);
  return {
    severity: text(o, "severity", "low"),
    type: text(o, "type", "unknown"),
    description: shown(o, "description"),
    suggestion: shownOrNull(o, "suggestion"),
    affected_areas: listOrNull(o, "affected_areas", displayText),
  };
};

// Codebase analysis of an existing project.
export interface ProjectIdentity {
  inferred_name: string;
  inferred_goal: string;
  inferred_target_user: string;
  confidence: string | null;
}
export interface DetectedTech {
  category: string;
  technology: string;
  detected_from: string;
  version: string | null;
  confidence: string | null;
}
export interface DetectedArchitecture {
  pattern: string | null;
  description: string;
  key_observations: string[];
}
export interface CurrentState {
  built: string[];
  in_progress: string[];
  planned: string[];
  overall_assessment: string | null;
}
export interface ExistingConstraint {
  constraint: string;
  source: string; // "inferred" when missing
  detected_from: string;
  source_file: string | null;
}
export interface Contradiction {
  description: string;
  documentation_says: string;
  code_shows: string;
}

const readDetectedTech = (value: unknown): DetectedTech => {
  const o = object(value);
  return { category: shown(o, "category"), technology: shown(o, "technology"), detected_from: shown(o, "detected_from"), version: shownOrNull(o, "version"), confidence: shownOrNull(o, "confidence") };
};
const readExistingConstraint = (value: unknown): ExistingConstraint => {
  const o = object(value);
  return { constraint: shown(o, "constraint"), source: text(o, "source", "inferred"), detected_from: shown(o, "detected_from"), source_file: shownOrNull(o, "source_file") };
};
const readContradiction = (value: unknown): Contradiction => {
  const o = object(value);
  return { description: shown(o, "description"), documentation_says: shown(o, "documentation_says"), code_shows: shown(o, "code_shows") };
};

// Gap filling: how complete each area is, and the values proposed for the missing ones.
export interface ProposedValue {
  field: string;
  value: string; // a list joined with ", "
  rationale: string;
}

const readProposedValue = (value: unknown): ProposedValue => {
  const o = object(value);
  return { field: shown(o, "field"), value: Array.isArray(o.value) ? o.value.map(displayText).join(", ") : shown(o, "value"), rationale: shown(o, "rationale") };
};

export interface NoviCoderAnswer {
  json: string; // the answer as the model wrote it, for the conversation history and unknown steps
  message_to_user: RichBlock[];
  // idea_capture
  extracted_facts: ExtractedFact[] | null;
  clarifying_questions: ModelQuestion[];
  // goal_statement
  goal_statement: string | null;
  target_user: string | null;
  rationale: string | null; // a text; the architecture step gives its reasons as an object instead
  // scope_definition
  scope_in: ScopeItem[] | null;
  scope_out: NonGoal[] | null;
  // tech_stack
  stack: StackChoice[] | null;
  fork: DecisionFork | null;
  // architecture
  system_architecture: string | null;
  system_architecture_custom: string | null;
  design_pattern: string | null;
  design_pattern_custom: string | null;
  architecture_reasons: ArchitectureReasons;
  alternatives_considered: RejectedOption[] | null;
  // constraints
  constraints: ModelConstraint[] | null;
  decisions: ModelDecision[] | null; // also decision_backfill's
  uncovered_questions: ModelQuestion[];
  // feature_breakdown
  features: ModelFeature[] | null;
  // phase_decompose, phase_map_existing
  phases: ModelPhase[] | null;
  post_mvp: string[];
  current_state_summary: string | null;
  warnings: string[];
  // task_generation, forward_plan
  tasks: ModelTask[] | null;
  notes: string[];
  // review_create
  summary: string | null;
  verdict: string | null;
  verdict_explanation: string;
  tensions: Tension[];
  // codebase_analysis
  project_identity: ProjectIdentity | null;
  tech_stack: DetectedTech[];
  architecture: DetectedArchitecture | null;
  current_state: CurrentState | null;
  existing_constraints: ExistingConstraint[];
  existing_decisions: ModelDecision[];
  contradictions: Contradiction[];
  // gap_fill
  coverage_assessment: [string, string][] | null;
  proposed_values: ProposedValue[];
  questions: ModelQuestion[];
}

export function readNoviCoderAnswer(value: unknown): NoviCoderAnswer {
  const o = object(value);
  return {
    json: JSON.stringify(o),
    message_to_user: readRichText(o.message_to_user),
    extracted_facts: listOrNull(o, "extracted_facts", readExtractedFact),
    clarifying_questions: listOf(o.clarifying_questions, readModelQuestion),
    goal_statement: textOrNull(o, "goal_statement"),
    target_user: textOrNull(o, "target_user"),
    rationale: textOrNull(o, "rationale"),
    scope_in: listOrNull(o, "scope_in", readScopeItem),
    scope_out: listOrNull(o, "scope_out", readNonGoal),
    stack: listOrNull(o, "stack", readStackChoice),
    fork: objectOrNull(o, "fork", readDecisionFork),
    system_architecture: textOrNull(o, "system_architecture"),
    system_architecture_custom: textOrNull(o, "system_architecture_custom"),
    design_pattern: textOrNull(o, "design_pattern"),
    design_pattern_custom: textOrNull(o, "design_pattern_custom"),
    architecture_reasons: readArchitectureReasons(object(o.rationale)),
    alternatives_considered: listOrNull(o, "alternatives_considered", readRejectedOption),
    constraints: listOrNull(o, "constraints", readModelConstraint),
    decisions: listOrNull(o, "decisions", readModelDecision),
    uncovered_questions: listOf(o.uncovered_questions, readModelQuestion),
    features: listOrNull(o, "features", readModelFeature),
    phases: listOrNull(o, "phases", readModelPhase),
    post_mvp: shownList(o, "post_mvp"),
    current_state_summary: shownOrNull(o, "current_state_summary"),
    warnings: shownList(o, "warnings"),
    tasks: listOrNull(o, "tasks", readModelTask),
    notes: shownList(o, "notes"),
    summary: shownOrNull(o, "summary"),
    verdict: shownOrNull(o, "verdict"),
    verdict_explanation: shown(o, "verdict_explanation"),
    tensions: listOf(o.tensions, readTension),
    project_identity: objectOrNull(o, "project_identity", (m) => ({
      inferred_name: shown(m, "inferred_name"),
      inferred_goal: shown(m, "inferred_goal"),
      inferred_target_user: shown(m, "inferred_target_user"),
      confidence: shownOrNull(m, "confidence"),
    })),
    tech_stack: listOf(o.tech_stack, readDetectedTech),
    architecture: objectOrNull(o, "architecture", (m) => ({ pattern: shownOrNull(m, "pattern"), description: shown(m, "description"), key_observations: shownList(m, "key_observations") })),
    current_state: objectOrNull(o, "current_state", (m) => ({
      built: shownList(m, "built"),
      in_progress: shownList(m, "in_progress"),
      planned: shownList(m, "planned"),
      overall_assessment: shownOrNull(m, "overall_assessment"),
    })),
    existing_constraints: listOf(o.existing_constraints, readExistingConstraint),
    existing_decisions: listOf(o.existing_decisions, readModelDecision),
    contradictions: listOf(o.contradictions, readContradiction),
    coverage_assessment: objectOrNull(o, "coverage_assessment", (m) => Object.entries(m).map(([key, member]): [string, string] => [key, displayText(member)])),
    proposed_values: listOf(o.proposed_values, readProposedValue),
    questions: listOf(o.questions, readModelQuestion),
  };
}

// A turn's answer: the model's result, either a plain reply or a structured one.
export interface NoviCoderTurn {
  reply: string;
  structured: NoviCoderAnswer | null;
}

export function readNoviCoderTurn(value: unknown): NoviCoderTurn {
  const result = object(value).result;
  return { reply: typeof result === "string" ? result : "", structured: isJsonObject(result) ? readNoviCoderAnswer(result) : null };
}
