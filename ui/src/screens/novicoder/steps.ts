// The guided flow's steps: their ids (sent as `current_step`), titles, the draft fields each
// fills, help, gateway feature keys, and the two architecture catalogues.

import type { ProjectDraft } from "./draft";

export type StepId =
  | "idea_capture"
  | "goal_statement"
  | "scope_definition"
  | "tech_stack"
  | "architecture"
  | "constraints"
  | "feature_breakdown"
  | "phase_decompose"
  | "task_generation"
  | "review_create"
  | "codebase_analysis"
  | "gap_fill"
  | "phase_map_existing"
  | "forward_plan"
  | "decision_backfill";

export type SessionMode = "new" | "existing";

export const NEW_PROJECT_STEPS: StepId[] = [
  "idea_capture",
  "goal_statement",
  "scope_definition",
  "tech_stack",
  "architecture",
  "constraints",
  "feature_breakdown",
  "phase_decompose",
  "task_generation",
  "review_create",
];

export const EXISTING_PROJECT_STEPS: StepId[] = [
  "codebase_analysis",
  "gap_fill",
  "phase_map_existing",
  "forward_plan",
  "decision_backfill",
  "review_create",
];

export function stepsForMode(mode: SessionMode | null): StepId[] {
  return mode === "existing" ? EXISTING_PROJECT_STEPS : NEW_PROJECT_STEPS;
}

export const STEP_TITLES: Record<StepId, string> = {
  idea_capture: "Idea Capture",
  goal_statement: "Goal Statement",
  scope_definition: "Scope Definition",
  tech_stack: "Tech Stack",
  architecture: "Architecture",
  constraints: "Constraints",
  feature_breakdown: "Feature Breakdown",
  phase_decompose: "Phase Decomposition",
  task_generation: "Task Generation",
  review_create: "Review & Create",
  codebase_analysis: "Codebase Analysis",
  gap_fill: "Gap Fill",
  phase_map_existing: "Phase Map",
  forward_plan: "Forward Plan",
  decision_backfill: "Decision Backfill",
};

export function stepTitle(step: string): string {
  return (STEP_TITLES as Record<string, string>)[step] ?? step;
}

export const STEP_FIELDS: Record<StepId, (keyof ProjectDraft)[]> = {
  idea_capture: ["name", "description"],
  goal_statement: ["goal_statement"],
  scope_definition: ["non_goals"],
  tech_stack: ["tech_stack"],
  architecture: ["system_architecture", "design_pattern", "architecture_rationale", "architecture_alternatives"],
  constraints: ["constraints"],
  feature_breakdown: ["features"],
  phase_decompose: ["phases"],
  task_generation: ["tasks"],
  review_create: [],
  codebase_analysis: ["tech_stack", "system_architecture", "design_pattern", "constraints", "decisions"],
  gap_fill: ["goal_statement", "target_user", "non_goals", "scope_in", "scope_out"],
  phase_map_existing: ["phases"],
  forward_plan: ["tasks"],
  decision_backfill: ["decisions"],
};

export const STEP_HELP: Partial<Record<StepId, { label: string; text: string }>> = {
  goal_statement: {
    label: "What's a goal statement?",
    text: "One or two plain sentences on what you are building, who it is for and which problem it solves. Everything later is planned against it, so check that it says what you mean.",
  },
  scope_definition: {
    label: "What's scope?",
    text: "What the first version will do (in scope) and what it will not do yet (non-goals). The assistant proposes a boundary; trim it or extend it until it matches what you want first.",
  },
  tech_stack: {
    label: "What's a tech stack?",
    text: "The tools and languages your app is built with. The assistant picks a sensible, popular combination; tell it about any preference and it will adjust.",
  },
  architecture: {
    label: "What's architecture?",
    text: "The high-level shape of how the pieces of your app fit together. The assistant recommends one; for most first apps the simplest option is the right one.",
  },
  constraints: {
    label: "What are constraints?",
    text: "Rules and limits your app must respect, such as working offline, privacy, cost or a deadline. The assistant lists the ones your idea implies; add any hard requirements you have.",
  },
  feature_breakdown: {
    label: "What's a feature breakdown?",
    text: "The concrete features of your app, each marked must-have, should-have or nice-to-have. Move them between groups or cut the ones you do not need.",
  },
  phase_decompose: {
    label: "What are phases?",
    text: "Your features grouped into an order of building, milestone by milestone. Phase 1 is the smallest thing worth shipping.",
  },
  task_generation: {
    label: "What are tasks?",
    text: "The first phase broken into concrete steps that can be built one at a time, each saying when it is finished, for a coding agent or for you.",
  },
  review_create: {
    label: "What's the review?",
    text: "A last check for gaps and conflicts across everything defined so far, before the project is created.",
  },
  codebase_analysis: {
    label: "What's this step?",
    text: "What the assistant found in your existing code: the technologies, how it is structured, and what is built versus only planned.",
  },
  gap_fill: {
    label: "What's a gap fill?",
    text: "What a complete project description still lacks, with proposed values for you to confirm or correct.",
  },
  phase_map_existing: {
    label: "What's a phase map?",
    text: "Your existing code mapped into phases: done, in progress and planned.",
  },
  forward_plan: {
    label: "What's a forward plan?",
    text: "Concrete next tasks for the active phase that build on the code you already have.",
  },
  decision_backfill: {
    label: "What's decision backfill?",
    text: "The significant technical decisions already built into your code, and why they were probably made.",
  },
};

const FEATURE_KEYS: Record<StepId, string> = {
  idea_capture: "nc_idea_capture",
  goal_statement: "nc_goal_statement",
  scope_definition: "nc_scope_definition",
  tech_stack: "nc_tech_stack",
  architecture: "nc_architecture",
  constraints: "nc_constraints",
  feature_breakdown: "nc_feature_breakdown",
  phase_decompose: "nc_phase_decompose",
  task_generation: "nc_task_generation",
  review_create: "nc_review_final",
  codebase_analysis: "nc_codebase_analysis",
  gap_fill: "nc_gap_fill",
  phase_map_existing: "nc_phase_map_existing",
  forward_plan: "nc_forward_plan",
  decision_backfill: "nc_decision_backfill",
};

// Once both architecture choices are made, the architecture step discusses them instead.
export function featureKeyForStep(step: StepId, draft: { system_architecture: unknown; design_pattern: unknown }): string {
  if (step === "architecture" && draft.system_architecture != null && draft.design_pattern != null) return "nc_architecture_discuss";
  return FEATURE_KEYS[step];
}

export const AUTO_TURN_PROMPT = "Generate this step from the project so far.";

export interface CatalogueOption {
  key: string;
  label: string;
  description: string;
}

export const SYSTEM_ARCHITECTURES: CatalogueOption[] = [
  { key: "monolithic", label: "Monolithic", description: "Single deployable unit, simplest to build and deploy" },
  { key: "modular_monolith", label: "Modular Monolith", description: "Single deployment, but internally separated into modules with clear boundaries" },
  { key: "microservices", label: "Microservices", description: "Independent services communicating over network, scales independently" },
  { key: "serverless", label: "Serverless", description: "Function-based, event-driven, no server management" },
  { key: "service_oriented", label: "Service-Oriented (SOA)", description: "Coarse-grained services sharing an enterprise bus or API gateway" },
  { key: "event_driven", label: "Event-Driven", description: "Components communicate through events/messages, loosely coupled" },
  { key: "hybrid", label: "Hybrid", description: "Mix of patterns — e.g. monolith core with serverless workers" },
  { key: "custom", label: "Custom", description: "Type your own" },
];

export const DESIGN_PATTERNS: CatalogueOption[] = [
  { key: "mvc", label: "MVC", description: "Model-View-Controller — classic separation, widely supported" },
  { key: "mvvm", label: "MVVM", description: "Model-View-ViewModel — two-way binding, common in React/mobile" },
  { key: "mvp", label: "MVP", description: "Model-View-Presenter — testable UI logic, popular in Android" },
  { key: "mvu", label: "MVU", description: "Model-View-Update (Elm Architecture) — unidirectional data flow" },
  { key: "clean_architecture", label: "Clean Architecture", description: "Layered with dependency inversion, domain at center" },
  { key: "hexagonal", label: "Hexagonal (Ports & Adapters)", description: "Core logic isolated from external concerns via ports" },
  { key: "viper", label: "VIPER", description: "View-Interactor-Presenter-Entity-Router — granular iOS/mobile pattern" },
  { key: "cqrs", label: "CQRS", description: "Command Query Responsibility Segregation — separate read/write models" },
  { key: "repository_pattern", label: "Repository Pattern", description: "Data access abstracted behind repositories" },
  { key: "flux", label: "Flux / Redux", description: "Unidirectional store-driven state, common in frontend SPAs" },
  { key: "custom", label: "Custom", description: "Type your own" },
];
