// The records of the import screen, read from the local API's answers with the shared member
// readers (a missing or mistyped member reads as its default). The repository connection and the
// scan's start stay shared: the new-project dialog and the settings read them too.

import { listOf, number, object, readHook, text, textOrNull, texts } from "../../client/records";
import type { Hook } from "../../client/records";

// Where a project's import stands on the server: the scan under review while there is one.
export interface ImportReview {
  project_id: string;
  scan_status: string;
  scan_id: string | null;
}

export function readImportReview(value: unknown): ImportReview {
  const o = object(value);
  return { project_id: text(o, "project_id"), scan_status: text(o, "scan_status"), scan_id: textOrNull(o, "scan_id") };
}

export interface IngestionItem {
  id: string;
  project_id: string;
  scan_id: string;
  pass: number;
  category: string;
  source_path: string;
  title: string;
  content: string; // the scanner's JSON text, shown through scanContentPreview
  confidence: number;
  status: string;
  change_type: string;
  scope_level: string;
  scope_name: string;
  created_at: string;
  updated_at: string;
}

export function readIngestionItem(value: unknown): IngestionItem {
  const o = object(value);
  return {
    id: text(o, "id"),
    project_id: text(o, "project_id"),
    scan_id: text(o, "scan_id"),
    pass: number(o, "pass", 1),
    category: text(o, "category"),
    source_path: text(o, "source_path"),
    title: text(o, "title"),
    content: text(o, "content"),
    confidence: number(o, "confidence", 1),
    status: text(o, "status"),
    change_type: text(o, "change_type"),
    scope_level: text(o, "scope_level"),
    scope_name: text(o, "scope_name"),
    created_at: text(o, "created_at"),
    updated_at: text(o, "updated_at"),
  };
}

export interface IngestionGap {
  id: string;
  project_id: string;
  scan_id: string;
  category: string;
  description: string;
  suggested_sources: string;
  selected: boolean;
  processed_at: string | null;
  created_at: string;
  updated_at: string;
}

export function readIngestionGap(value: unknown): IngestionGap {
  const o = object(value);
  const selected = o.selected;
  return {
    id: text(o, "id"),
    project_id: text(o, "project_id"),
    scan_id: text(o, "scan_id"),
    category: text(o, "category"),
    description: text(o, "description"),
    suggested_sources: text(o, "suggested_sources"),
    // Stored as 0 or 1.
    selected: selected === true || (typeof selected === "number" && selected !== 0),
    processed_at: textOrNull(o, "processed_at"),
    created_at: text(o, "created_at"),
    updated_at: text(o, "updated_at"),
  };
}

export interface ImportApplied {
  nodes_created: number;
  nodes_updated: number;
  nodes_deleted: number;
  edges_created: number;
  mappings_created: number;
  mappings_deleted: number;
  nodes_skipped: number;
  skipped_reasons: string[];
  seeded_hooks: Hook[];
}

export function readImportApplied(value: unknown): ImportApplied {
  const o = object(value);
  return {
    nodes_created: number(o, "nodes_created"),
    nodes_updated: number(o, "nodes_updated"),
    nodes_deleted: number(o, "nodes_deleted"),
    edges_created: number(o, "edges_created"),
    mappings_created: number(o, "mappings_created"),
    mappings_deleted: number(o, "mappings_deleted"),
    nodes_skipped: number(o, "nodes_skipped"),
    skipped_reasons: texts(o, "skipped_reasons"),
    seeded_hooks: listOf(o.seeded_hooks, readHook),
  };
}

export interface GapEstimate {
  gap_id: string;
  category: string;
  description: string;
  tokens: number;
  estimated_cost_usd: number;
}

export interface Pass2Estimate {
  total_tokens: number;
  estimated_cost_usd: number;
  gap_estimates: GapEstimate[];
}

export function readPass2Estimate(value: unknown): Pass2Estimate {
  const o = object(value);
  return {
    total_tokens: number(o, "total_tokens"),
    estimated_cost_usd: number(o, "estimated_cost_usd"),
    gap_estimates: listOf(o.gap_estimates, (entry) => {
      const gap = object(entry);
      return {
        gap_id: text(gap, "gap_id"),
        category: text(gap, "category"),
        description: text(gap, "description"),
        tokens: number(gap, "tokens"),
        estimated_cost_usd: number(gap, "estimated_cost_usd"),
      };
    }),
  };
}

export interface Pass2Result {
  items_created: number;
  tokens_used: number;
}

export function readPass2Result(value: unknown): Pass2Result {
  const o = object(value);
  return { items_created: number(o, "items_created"), tokens_used: number(o, "tokens_used") };
}
