// The Spec tab's form as the texts a save would store, and the body of a save: only the fields
// whose stored text the user's edits changed are sent, so a field nobody touched (an unreadable
// tech stack, a description the rich-text editor would re-serialise) is left as it is. An edited
// constraint or non-goal list is laid over the record as the server holds it at save time, so
// machine-enforced entries written meanwhile by the enforcement review keep their place.

import type { Project } from "../../client/records";
import { mergeRuleItems, parseRuleItems, parseTechStack, serializeRuleItems, type RuleItem, type StackEntry } from "../../shared/fieldReaders";

export type TechEntry = StackEntry;

export const SPEC_FIELDS = ["description", "goal_statement", "tech_stack", "constraints", "non_goals"] as const;
export type SpecField = (typeof SPEC_FIELDS)[number];
export type SpecTexts = Record<SpecField, string>;

export interface SpecFormState {
  description: string;
  goal: string;
  techStack: TechEntry[];
  constraints: RuleItem[];
  nonGoals: RuleItem[];
}

export function isManualEntry(entry: TechEntry): boolean {
  return entry.manual === true;
}

// Detected entries stay; hand-added ones only with a name that is not blank. Entries are written
// whole, keys and names as they are.
export function serializeTechStack(entries: TechEntry[]): string {
  return JSON.stringify(
    entries.filter((entry) => !isManualEntry(entry) || (typeof entry.name === "string" && entry.name.trim().length > 0)),
  );
}

export function readTechStack(text: string | null | undefined): TechEntry[] {
  return parseTechStack(text);
}

export function specTexts(form: SpecFormState): SpecTexts {
  return {
    description: form.description,
    goal_statement: form.goal.trim(),
    tech_stack: serializeTechStack(form.techStack),
    constraints: serializeRuleItems(form.constraints),
    non_goals: serializeRuleItems(form.nonGoals),
  };
}

export function stringTexts(items: RuleItem[]): string[] {
  return items.flatMap((item) => (item.kind === "string" ? [item.value] : []));
}

export function changedFields(baseline: SpecTexts, current: SpecTexts): SpecField[] {
  return SPEC_FIELDS.filter((name) => baseline[name] !== current[name]);
}

export interface SpecSave {
  body: Partial<SpecTexts>;
  // The rule lists as saved, for the form to show what the server now holds.
  constraints: RuleItem[];
  nonGoals: RuleItem[];
}

// `fresh` is the project as the server holds it now (only needed when a rule list changed).
export function specSaveBody(
  baseline: SpecTexts,
  form: SpecFormState,
  fresh?: Project | null,
): SpecSave {
  const current = specTexts(form);
  const body: Partial<SpecTexts> = {};
  let constraints = form.constraints;
  let nonGoals = form.nonGoals;
  for (const name of changedFields(baseline, current)) {
    if (name === "constraints" && fresh) {
      constraints = mergeRuleItems(parseRuleItems(fresh.constraints), stringTexts(form.constraints));
      body.constraints = serializeRuleItems(constraints);
    } else if (name === "non_goals" && fresh) {
      nonGoals = mergeRuleItems(parseRuleItems(fresh.non_goals), stringTexts(form.nonGoals));
      body.non_goals = serializeRuleItems(nonGoals);
    } else {
      body[name] = current[name];
    }
  }
  return { body, constraints, nonGoals };
}

// The badge of a detected tech stack entry: its first 8 non-empty classified names, in order.
export function stackTags(entry: TechEntry): string[] {
  const classified = entry.classified;
  const tags: string[] = [];
  if (!classified || typeof classified !== "object" || Array.isArray(classified)) return tags;
  for (const value of Object.values(classified)) {
    if (!Array.isArray(value)) continue;
    for (const item of value) {
      if (tags.length >= 8) return tags;
      if (typeof item === "string" && item.length > 0) tags.push(item);
    }
  }
  return tags;
}
