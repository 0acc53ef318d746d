// One change of a project's history as a person reads it: "Updated the content of context node
// “Directory Structure”", "Created file mapping “src/**/*.ts”", "Installed Claude Code". The
// record is named by the name the server gives the event (a node's or phase's name, a mapping's
// glob, an edge's two nodes), else by the page's own lookup, else by its kind alone.

import type { VersionEvent } from "../client/records";

const VERBS: Readonly<Record<string, string>> = { create: "Created", update: "Updated", delete: "Deleted", restore: "Restored" };

export const AGENT_NAMES: Readonly<Record<string, string>> = { "claude-code": "Claude Code", codex: "Codex", cursor: "Cursor" };

const agentName = (id: string | null) => (id ? (AGENT_NAMES[id] ?? id) : "an agent");

export type ActivityEvent = Pick<VersionEvent, "event_type" | "entity_type" | "entity_id" | "field_changed"> &
  Partial<Pick<VersionEvent, "entity_name" | "old_value" | "new_value">>;

export function activityText(event: ActivityEvent, nameOf: (type: string, id: string) => string | null = () => null): string {
  if (event.entity_type === "project" && event.field_changed === "agent_install") return `Installed ${agentName(event.new_value ?? null)}`;
  if (event.entity_type === "project" && event.field_changed === "agent_uninstall") return `Uninstalled ${agentName(event.old_value ?? null)}`;
  const verb = VERBS[event.event_type] ?? (event.event_type ? event.event_type.charAt(0).toUpperCase() + event.event_type.slice(1) : "Changed");
  const entity = event.entity_type.replace(/_/g, " ") || "record";
  const name = event.entity_name || nameOf(event.entity_type, event.entity_id);
  const field = event.field_changed ? `the ${event.field_changed.replace(/_/g, " ")} of ` : "";
  return `${verb} ${field}${entity}${name ? ` “${name}”` : ""}`;
}
