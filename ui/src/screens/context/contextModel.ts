// The context editor's derived views: nodes grouped by scope level, and the scope suggestions
// for project-level nodes whose file mappings point at one area of the code.

import type { ContextNode } from "../../client/records";
import type { ContextEdge, FileMapping } from "./records";

export const NODE_TYPES = ["rule", "spec", "standard"] as const;
export const SCOPE_LEVELS = ["project", "domain", "feature"] as const;
export const RELATIONSHIPS = ["depends_on", "conflicts_with", "supersedes", "related_to"] as const;

export interface ScopeSuggestion {
  node: ContextNode;
  glob: string;
  level: "feature";
  scopeName: string;
}

// Directory names that say nothing about an area of the code; "src-tauri" is the native-source
// folder of desktop web-view shell projects.
const GENERIC_DIRECTORIES = new Set([
  "src",
  "app",
  "lib",
  "ui",
  "tests",
  "test",
  "dist",
  "build",
  "target",
  "node_modules",
  "packages",
  "crates",
  "internal",
  "src-tauri",
]);

const FILE_NAME = /\.[A-Za-z0-9]{1,10}$/;

export function scopeNameFromGlob(glob: string): string | null {
  const segments = glob
    .split("/")
    .filter((segment) => segment.length > 0 && !segment.includes("*") && !FILE_NAME.test(segment))
    .filter((segment) => !GENERIC_DIRECTORIES.has(segment.toLowerCase()));
  const last = segments[segments.length - 1];
  if (last === undefined) return null;
  const name = last
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "");
  return name.length > 0 ? name : null;
}

export function scopeSuggestions(nodes: ContextNode[], mappings: FileMapping[], dismissed: ReadonlySet<string>): ScopeSuggestion[] {
  const suggestions: ScopeSuggestion[] = [];
  for (const node of nodes) {
    if (node.scope_level !== "project" || dismissed.has(node.id)) continue;
    for (const mapping of mappings) {
      if (mapping.context_node_id !== node.id || typeof mapping.glob_pattern !== "string") continue;
      const scopeName = scopeNameFromGlob(mapping.glob_pattern);
      if (scopeName) {
        suggestions.push({ node, glob: mapping.glob_pattern, level: "feature", scopeName });
        break;
      }
    }
  }
  return suggestions;
}

export function groupNodes(nodes: ContextNode[], typeFilter: string): { level: string; nodes: ContextNode[] }[] {
  const shown = typeFilter === "all" ? nodes : nodes.filter((node) => node.type === typeFilter);
  return SCOPE_LEVELS.map((level) => ({ level, nodes: shown.filter((node) => node.scope_level === level) })).filter(
    (group) => group.nodes.length > 0,
  );
}

// The edge's other end, seen from the selected node.
export function otherEnd(edge: ContextEdge, nodeId: string): string {
  return edge.source_node_id === nodeId ? edge.target_node_id : edge.source_node_id;
}

export const percent = (value: number) => `${Math.round(value * 100)}%`;

// Every update of a node shares this key, so a scope suggestion can wait while any of them runs.
export const NODE_UPDATE_KEY = ["context-node-update"] as const;
