// The project being shaped by the guided flow, and how the model's structured answers fold into
// it. Pure functions: the session store calls them.

import { displayText, type ExtractedFact, type ModelConstraint, type ModelDecision, type ModelFeature, type ModelPhase, type ModelTask, type NonGoal, type NoviCoderAnswer, type RejectedOption, type ScopeItem } from "./records";

export type { RichBlock, RichRun } from "./records";

export interface DraftPhase {
  name: string;
  status?: string;
  description: string;
  features_included: string[];
  deliverables: string[];
  acceptance_criteria: string;
  boundary: string;
  estimated_effort: string;
  tasks: string[];
}

export interface StackPick {
  choice: string;
  rationale: string;
}

export interface ProjectDraft {
  name: string;
  description: string;
  goal_statement: string;
  target_user: string;
  tech_stack: Record<string, StackPick>;
  system_architecture: string | null;
  design_pattern: string | null;
  architecture_rationale: string;
  architecture_alternatives: RejectedOption[];
  features: ModelFeature[];
  constraints: ModelConstraint[];
  decisions: ModelDecision[];
  non_goals: string[];
  phases: DraftPhase[];
  tasks: ModelTask[];
  scope_in: ScopeItem[];
  scope_out: NonGoal[];
}

export function emptyDraft(): ProjectDraft {
  return {
    name: "",
    description: "",
    goal_statement: "",
    target_user: "",
    tech_stack: {},
    system_architecture: null,
    design_pattern: null,
    architecture_rationale: "",
    architecture_alternatives: [],
    features: [],
    constraints: [],
    decisions: [],
    non_goals: [],
    phases: [],
    tasks: [],
    scope_in: [],
    scope_out: [],
  };
}

// A value as display text: texts as they are, anything else as JSON (nothing for null/undefined).
export const asText = displayText;

export const PLACEHOLDER_NAMES = ["project", "untitled", "untitled project", "new project", "my project", "tbd", "n/a", "none", "unknown"];

export function projectNameFromFact(fact: string): string {
  return fact.trim().slice(0, 60).trim();
}

function draftPhase(phase: ModelPhase): DraftPhase {
  return {
    name: phase.name,
    ...(phase.status !== null && phase.status !== "" ? { status: phase.status } : {}),
    description: phase.description,
    features_included: phase.features_included ?? [],
    deliverables: phase.deliverables,
    acceptance_criteria: phase.acceptance_criteria ?? "",
    boundary: phase.boundary ?? "",
    estimated_effort: phase.estimated_effort ?? "",
    tasks: phase.tasks,
  };
}

// Folds a turn's answer into the draft: a member the answer has replaces the draft's, one it
// lacks leaves the draft as it was.
export function mergeTurnResult(result: NoviCoderAnswer, current: ProjectDraft): ProjectDraft {
  const draft: ProjectDraft = { ...current };
  if (result.goal_statement !== null) draft.goal_statement = result.goal_statement;
  if (result.target_user !== null) draft.target_user = result.target_user;
  if (result.scope_in !== null) draft.scope_in = result.scope_in;
  if (result.scope_out !== null) draft.non_goals = result.scope_out.map((entry) => entry.non_goal);
  if (result.stack !== null) {
    const stack: ProjectDraft["tech_stack"] = {};
    for (const entry of result.stack) {
      if (entry.complete) stack[entry.category] = { choice: entry.choice, rationale: entry.rationale };
    }
    draft.tech_stack = stack;
  }
  if (result.system_architecture !== null) {
    draft.system_architecture =
      result.system_architecture === "custom" && result.system_architecture_custom !== null ? result.system_architecture_custom : result.system_architecture;
  }
  if (result.design_pattern !== null) {
    draft.design_pattern = result.design_pattern === "custom" && result.design_pattern_custom !== null ? result.design_pattern_custom : result.design_pattern;
  }
  if (result.system_architecture !== null || result.design_pattern !== null) {
    if (result.rationale !== null && result.rationale !== "") draft.architecture_rationale = result.rationale;
    if (result.alternatives_considered !== null) draft.architecture_alternatives = result.alternatives_considered;
  }
  if (result.constraints !== null) draft.constraints = result.constraints;
  if (result.decisions !== null) draft.decisions = result.decisions;
  if (result.features !== null) draft.features = result.features;
  if (result.tasks !== null) draft.tasks = result.tasks;
  if (result.phases !== null) draft.phases = result.phases.map(draftPhase);
  if (draft.name === "" && result.extracted_facts !== null) {
    const first = result.extracted_facts.find((fact) => fact.fact.toLowerCase().includes("project"));
    if (first) {
      const name = projectNameFromFact(first.fact);
      if (name !== "" && !PLACEHOLDER_NAMES.includes(name.toLowerCase())) draft.name = name;
    }
  }
  return draft;
}

// The fields a step fills, reset to the empty draft's values.
export function resetFields(draft: ProjectDraft, fields: readonly (keyof ProjectDraft)[]): ProjectDraft {
  const empty = emptyDraft();
  const next = { ...draft };
  const reset = <K extends keyof ProjectDraft>(field: K) => {
    next[field] = empty[field];
  };
  fields.forEach(reset);
  return next;
}

export interface ChatMessage {
  id: string;
  role: "user" | "assistant";
  content: string;
  timestamp: number;
  step: string;
  structuredData?: NoviCoderAnswer;
  errorCode?: string;
}

export const HISTORY_RESULT_CHARS = 2000;

export function historyEntryContent(message: ChatMessage): string {
  if (message.content !== "") return message.content;
  if (message.structuredData) {
    const whole = message.structuredData.json;
    return whole.length > HISTORY_RESULT_CHARS ? `${whole.slice(0, HISTORY_RESULT_CHARS)}…` : whole;
  }
  return "";
}

export interface TurnContextSource {
  mode: "new" | "existing" | null;
  ideaRaw: string;
  extractedFacts: ExtractedFact[];
  answeredClarifications: Record<string, string>;
  projectDraft: ProjectDraft;
  scanResult: unknown;
  repoPath: string | null;
}

// What the model is told of the session with each turn.
export interface TurnContext {
  idea_raw: string;
  extracted_facts: ExtractedFact[];
  clarifying_answers: Record<string, string>;
  name: string;
  description: string;
  goal_statement: string;
  target_user: string;
  scope_in: ScopeItem[];
  scope_out: string[] | NonGoal[];
  tech_stack: ProjectDraft["tech_stack"];
  constraints: ModelConstraint[];
  system_architecture: string | null;
  design_pattern: string | null;
  features: ModelFeature[];
  decisions: ModelDecision[];
  phases: DraftPhase[];
  scan_result?: unknown;
  repo_path?: string | null;
}

export function buildTurnContext(state: TurnContextSource): TurnContext {
  const d = state.projectDraft;
  const context: TurnContext = {
    idea_raw: state.ideaRaw,
    extracted_facts: state.extractedFacts,
    clarifying_answers: state.answeredClarifications,
    name: d.name,
    description: d.description,
    goal_statement: d.goal_statement,
    target_user: d.target_user,
    scope_in: d.scope_in,
    scope_out: d.non_goals.length > 0 ? d.non_goals : d.scope_out,
    tech_stack: d.tech_stack,
    constraints: d.constraints,
    system_architecture: d.system_architecture,
    design_pattern: d.design_pattern,
    features: d.features,
    decisions: d.decisions,
    phases: d.phases,
  };
  if (state.mode === "existing" && state.scanResult) {
    context.scan_result = state.scanResult;
    context.repo_path = state.repoPath;
  }
  return context;
}
