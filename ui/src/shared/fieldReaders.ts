// Readers of the project fields that arrive as JSON texts (tech_stack, constraints, non_goals)
// and of imported items' JSON content. None of them throws: a missing, malformed or wrongly
// shaped text reads as empty. Editing a rule list touches only its string items; object items
// (rules written by the enforcement review) keep their place and are never dropped.

export type RuleItem = { kind: "string"; value: string } | { kind: "object"; value: unknown; display: string };

// One entry of a project's tech stack: detected (written by the repository scan) or added by
// hand (manual). The scan writes more members than the page shows; an entry is kept whole, so
// that saving the stack loses none of them. Only the members below are read, each checked where
// it is read (the stored text may come from an older scan).
export interface StackEntry {
  source?: string;
  name?: string;
  language?: string;
  manual?: boolean;
  version?: string;
  rationale?: string;
  framework_profile?: { name?: string; ui_library?: string | null } | null;
  lockfile?: string | null;
  classified?: Record<string, unknown>;
  [member: string]: unknown;
}

function parse(text: string | null | undefined): unknown {
  if (typeof text !== "string" || text.length === 0) return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

export function toJsonText(value: unknown): string {
  return JSON.stringify(value) ?? String(value);
}

export function parseJsonArray(text: string | null | undefined): unknown[] {
  const value = parse(text);
  return Array.isArray(value) ? value : [];
}

// The project's tech stack as its list of entries. A stack stored in an earlier object form
// still reads: entries under "detected" as they are, every other member as the user's own
// category entry (as the server reads it), so an imported stack always shows.
export function parseTechStack(text: string | null | undefined): StackEntry[] {
  const value = parse(text);
  const isEntry = (entry: unknown): entry is StackEntry => entry !== null && typeof entry === "object" && !Array.isArray(entry);
  if (Array.isArray(value)) return value.filter(isEntry);
  if (!isEntry(value)) return [];
  const out: StackEntry[] = [];
  for (const name of Object.keys(value).sort()) {
    const member = value[name];
    if (name === "detected" && Array.isArray(member)) continue;
    const entry: StackEntry = { manual: true, language: name };
    if (isEntry(member) && typeof member.choice === "string") entry.name = member.choice;
    else entry.name = typeof member === "string" ? member : name;
    if (isEntry(member)) {
      for (const kept of ["version", "rationale"] as const) if (typeof member[kept] === "string") entry[kept] = member[kept];
    }
    out.push(entry);
  }
  const detected = value.detected;
  if (Array.isArray(detected)) out.push(...detected.filter(isEntry));
  return out;
}

export function parseStringList(text: string | null | undefined): string[] {
  return parseJsonArray(text).filter((item): item is string => typeof item === "string");
}

export function ruleItemDisplay(value: unknown): string {
  if (value !== null && typeof value === "object" && !Array.isArray(value)) {
    const record = value as Record<string, unknown>;
    for (const name of ["text", "constraint", "description", "pattern"]) {
      const member = record[name];
      if (typeof member === "string" && member.trim().length > 0) return member;
    }
  }
  try {
    const text = JSON.stringify(value);
    return text === undefined ? String(value) : text;
  } catch {
    return String(value);
  }
}

export function parseRuleItems(text: string | null | undefined): RuleItem[] {
  return parseJsonArray(text).map((value) =>
    typeof value === "string" ? { kind: "string", value } : { kind: "object", value, display: ruleItemDisplay(value) },
  );
}

export function ruleItemTexts(text: string | null | undefined): string[] {
  return parseRuleItems(text).map((item) => (item.kind === "string" ? item.value : item.display));
}

export function mergeRuleItems(items: RuleItem[], edited: string[]): RuleItem[] {
  const out: RuleItem[] = [];
  let next = 0;
  for (const item of items) {
    if (item.kind === "object") out.push(item);
    else if (next < edited.length) out.push({ kind: "string", value: edited[next++] });
  }
  for (; next < edited.length; next++) out.push({ kind: "string", value: edited[next] });
  return out;
}

export function serializeRuleItems(items: RuleItem[]): string {
  const values: unknown[] = [];
  for (const item of items) {
    if (item.kind === "object") values.push(item.value);
    else if (item.value.trim().length > 0) values.push(item.value.trim());
  }
  return JSON.stringify(values);
}

const capitalise = (text: string) => text.charAt(0).toUpperCase() + text.slice(1);
const nonEmpty = (value: unknown): value is string => typeof value === "string" && value.length > 0;

export function stackEntryLabel(entry: StackEntry | null | undefined): string {
  const profile = entry?.framework_profile;
  if (profile && nonEmpty(profile.name)) {
    return nonEmpty(profile.ui_library)
      ? `${capitalise(profile.name)} + ${capitalise(profile.ui_library)}`
      : capitalise(profile.name);
  }
  if (nonEmpty(entry?.language)) return entry.language;
  if (typeof entry?.source === "string" && entry.source.endsWith("package.json")) return "Node.js";
  return "Package";
}

export function scanContentPreview(content: string | null | undefined): string {
  if (typeof content !== "string" || content.length === 0) return "(no content)";
  const value = parse(content);
  if (value === null || typeof value !== "object" || Array.isArray(value)) return content;
  const record = value as Record<string, unknown>;
  if (nonEmpty(record.preview)) return record.preview;
  if (nonEmpty(record.content)) return typeof record.orm === "string" ? `[${record.orm}] ${record.content}` : record.content;
  if (nonEmpty(record.tree)) return record.tree;
  if (nonEmpty(record.raw)) return typeof record.file === "string" ? `${record.file}\n${record.raw}` : record.raw;
  if (typeof record.name === "string") {
    let text = record.name;
    if (nonEmpty(record.language)) text += ` (${record.language})`;
    const deps = record.dependencies;
    if (deps !== null && typeof deps === "object" && !Array.isArray(deps)) {
      const count = Object.keys(deps).length;
      if (count > 0) text += ` — ${count} deps`;
    }
    return text;
  }
  return JSON.stringify(value, null, 2);
}
