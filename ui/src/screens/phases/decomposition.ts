// The generated phases as the dialog keeps them while they are reviewed, the request that asks
// for them and the phase record each chosen one is created as.

import type { PhaseWrite } from "../../client/endpoints";
import type { Phase, Project, ProposedPhase } from "../../client/records";
import { parseJsonArray, ruleItemTexts } from "../../shared/fieldReaders";
import type { DecomposeRequest } from "./api";

export type Stage = "mode" | "loading" | "review" | "offline";
export type Mode = "append" | "replace";

export interface Proposal {
  name: string;
  description: string;
  phase_order: number;
  tasks: string[];
  dependencies: string[];
  deliverables: string[];
  acceptance_criteria: string[];
  include: boolean;
}

export function toProposal(value: ProposedPhase, index: number): Proposal {
  return { ...value, phase_order: value.phase_order ?? index + 1, include: true };
}

export function toPhaseCreateBody(projectId: string, proposal: Proposal, order: number): PhaseWrite {
  return {
    project_id: projectId,
    name: proposal.name,
    description: proposal.description,
    phase_order: order,
    acceptance_criteria: proposal.acceptance_criteria.join("\n"),
    boundary: "",
    deliverables: JSON.stringify(proposal.deliverables),
    dependencies: JSON.stringify(proposal.dependencies),
  };
}

export function decomposeRequest(content: string, project: Project, existing: readonly Phase[], mode: Mode): DecomposeRequest {
  return {
    feature_description: content,
    tech_stack: parseJsonArray(project.tech_stack),
    constraints: ruleItemTexts(project.constraints),
    existing_phases: mode === "append" ? existing.map((phase) => ({ name: phase.name, description: phase.description })) : [],
  };
}

export function errorText(failure: unknown, fallback: string): string {
  return failure instanceof Error && failure.message ? failure.message : fallback;
}
