// The project being shaped by the guided flow, and how the model's structured answers fold into
// it. Pure functions: the session store calls them.

import { isJsonObject, type ModelOutput } from "../../client/records";

// The model's structured output, read member by member.
type Json = ModelOutput;

export interface DraftPhase {
  name: string;
  status?: string;
  description: string;
  features_included: unknown[];
  deliverables: unknown[];
  acceptance_criteria: string;
  boundary: string;
  estimated_effort: string;
  tasks: unknown[];
}

export interface ProjectDraft {
  name: string;
  description: string;
  goal_statement: string;
  target_user: string;
  tech_stack: Record<string, { choice: string; rationale?: unknown }>;
  system_architecture: string | null;
  design_pattern: string | null;
  architecture_rationale: string;
  architecture_alternatives: unknown[];
  features: unknown[];
  constraints: unknown[];
  decisions: unknown[];
  non_goals: string[];
  phases: DraftPhase[];
  tasks: unknown[];
  scope_in: unknown[];
  scope_out: unknown[];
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

export const isRecord = isJsonObject;
const text = (value: unknown, fallback = ""): string => (typeof value === "string" ? value : fallback);

// A value as display text: texts as they are, anything else as JSON (nothing for null/undefined).
export function asText(value: unknown): string {
  if (value === undefined || value === null) return "";
  if (typeof value === "string") return value;
  if (typeof value === "number" || typeof value === "boolean") return String(value);
  return JSON.stringify(value);
}

export const PLACEHOLDER_NAMES = ["project", "untitled", "untitled project", "new project", "my project", "tbd", "n/a", "none", "unknown"];

export function projectNameFromFact(fact: string): string {
  return fact.trim().slice(0, 60).trim();
}

function normalisePhase(entry: unknown): DraftPhase {
  const phase = isRecord(entry) ? entry : {};
  const status = typeof phase.status === "string" && phase.status !== "" ? phase.status : undefined;
  return {
    name: text(phase.name),
    ...(status !== undefined ? { status } : {}),
    description: text(phase.description),
    features_included: Array.isArray(phase.features_included) ? phase.features_included : [],
    deliverables: Array.isArray(phase.deliverables) ? phase.deliverables : [],
    acceptance_criteria: text(phase.acceptance_criteria),
    boundary: text(phase.boundary),
    estimated_effort: text(phase.estimated_effort),
    tasks: Array.isArray(phase.tasks) ? phase.tasks : [],
  };
}

export function mergeTurnResult(result: Json, current: ProjectDraft): ProjectDraft {
  const draft: ProjectDraft = { ...current };
  if (typeof result.goal_statement === "string") draft.goal_statement = result.goal_statement;
  if (typeof result.target_user === "string") draft.target_user = result.target_user;
  if (Array.isArray(result.scope_in)) draft.scope_in = result.scope_in;
  if (Array.isArray(result.scope_out)) {
    draft.non_goals = result.scope_out.map((entry) =>
      isRecord(entry) && typeof entry.non_goal === "string" ? entry.non_goal : asText(entry),
    );
  }
  if (Array.isArray(result.stack)) {
    const stack: ProjectDraft["tech_stack"] = {};
    for (const entry of result.stack) {
      if (isRecord(entry) && typeof entry.category === "string" && typeof entry.choice === "string") {
        stack[entry.category] = { choice: entry.choice, rationale: entry.rationale };
      }
    }
    draft.tech_stack = stack;
  }
  if (typeof result.system_architecture === "string") {
    draft.system_architecture =
      result.system_architecture === "custom" && typeof result.system_architecture_custom === "string"
        ? result.system_architecture_custom
        : result.system_architecture;
  }
  if (typeof result.design_pattern === "string") {
    draft.design_pattern =
      result.design_pattern === "custom" && typeof result.design_pattern_custom === "string" ? result.design_pattern_custom : result.design_pattern;
  }
  if (typeof result.system_architecture === "string" || typeof result.design_pattern === "string") {
    if (typeof result.rationale === "string" && result.rationale !== "") draft.architecture_rationale = result.rationale;
    if (Array.isArray(result.alternatives_considered)) draft.architecture_alternatives = result.alternatives_considered;
  }
  for (const key of ["constraints", "decisions", "features", "tasks"] as const) {
    if (Array.isArray(result[key])) draft[key] = result[key] as unknown[];
  }
  if (Array.isArray(result.phases)) draft.phases = result.phases.map(normalisePhase);
  if (draft.name === "" && Array.isArray(result.extracted_facts)) {
    const first = result.extracted_facts.find(
      (fact) => isRecord(fact) && typeof fact.fact === "string" && fact.fact.toLowerCase().includes("project"),
    ) as Json | undefined;
    if (first) {
      const name = projectNameFromFact(first.fact as string);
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
  structuredData?: Json;
  errorCode?: string;
}

export const HISTORY_RESULT_CHARS = 2000;

export function historyEntryContent(message: ChatMessage): string {
  if (message.content !== "") return message.content;
  if (message.structuredData) {
    const whole = JSON.stringify(message.structuredData);
    return whole.length > HISTORY_RESULT_CHARS ? `${whole.slice(0, HISTORY_RESULT_CHARS)}…` : whole;
  }
  return "";
}

export interface TurnContextSource {
  mode: "new" | "existing" | null;
  ideaRaw: string;
  extractedFacts: unknown[];
  answeredClarifications: Record<string, string>;
  projectDraft: ProjectDraft;
  scanResult: unknown;
  repoPath: string | null;
}

export function buildTurnContext(state: TurnContextSource): Json {
  const d = state.projectDraft;
  const context: Json = {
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

export function parseRichText(value: unknown): RichBlock[] {
  if (!Array.isArray(value)) return [];
  const blocks: RichBlock[] = [];
  for (const block of value) {
    if (!isRecord(block) || !Array.isArray(block.runs)) continue;
    const runs = block.runs
      .filter((run): run is Json => isRecord(run) && typeof run.text === "string")
      .map((run) => ({ text: run.text as string, bold: run.bold === true, italic: run.italic === true, code: run.code === true }));
    if (runs.length === 0) continue;
    const kind = block.kind === "bullet" || block.kind === "number" ? block.kind : "paragraph";
    blocks.push({ kind, runs });
  }
  return blocks;
}
