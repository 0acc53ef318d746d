// The records of the context screen, read from the local API's answers with the shared member
// readers (a missing or mistyped member reads as its default).

import { number, numberOrNull, object, text, textOrNull, texts } from "../../client/records";

export interface ContextEdge {
  id: string;
  source_node_id: string;
  target_node_id: string;
  relationship: string;
  origin: string; // "manual", "auto" or "novicoder"
  confidence: number | null;
  last_verified_at: string | null;
  signals_json: string;
  created_at: string;
}

export function readContextEdge(value: unknown): ContextEdge {
  const o = object(value);
  return {
    id: text(o, "id"),
    source_node_id: text(o, "source_node_id"),
    target_node_id: text(o, "target_node_id"),
    relationship: text(o, "relationship"),
    origin: text(o, "origin"),
    confidence: numberOrNull(o, "confidence"),
    last_verified_at: textOrNull(o, "last_verified_at"),
    signals_json: text(o, "signals_json"),
    created_at: text(o, "created_at"),
  };
}

export interface EdgeChange {
  id: string;
  project_id: string;
  derive_run_id: string;
  source_node_id: string;
  target_node_id: string;
  relationship: string;
  action: string; // "add" or "remove"
  confidence: number | null;
  signals_json: string;
  prior_edge_id: string | null;
  timestamp: string;
  user_action: string; // "pending", "accepted" or "rejected"
  reviewed_at: string | null;
  reviewer: string | null;
}

export function readEdgeChange(value: unknown): EdgeChange {
  const o = object(value);
  return {
    id: text(o, "id"),
    project_id: text(o, "project_id"),
    derive_run_id: text(o, "derive_run_id"),
    source_node_id: text(o, "source_node_id"),
    target_node_id: text(o, "target_node_id"),
    relationship: text(o, "relationship"),
    action: text(o, "action"),
    confidence: numberOrNull(o, "confidence"),
    signals_json: text(o, "signals_json"),
    prior_edge_id: textOrNull(o, "prior_edge_id"),
    timestamp: text(o, "timestamp"),
    user_action: text(o, "user_action"),
    reviewed_at: textOrNull(o, "reviewed_at"),
    reviewer: textOrNull(o, "reviewer"),
  };
}

export interface EdgeRederivation {
  run_id: string;
  edges_added: number;
  edges_refreshed: number;
  removals_proposed: number;
  candidates_below_threshold: number;
  errors: string[];
}

export function readEdgeRederivation(value: unknown): EdgeRederivation {
  const o = object(value);
  return {
    run_id: text(o, "run_id"),
    edges_added: number(o, "edges_added"),
    edges_refreshed: number(o, "edges_refreshed"),
    removals_proposed: number(o, "removals_proposed"),
    candidates_below_threshold: number(o, "candidates_below_threshold"),
    errors: texts(o, "errors"),
  };
}

export interface FileMapping {
  id: string;
  project_id: string;
  glob_pattern: string;
  context_node_id: string;
  created_at: string;
  // Why a pattern stored before patterns were checked can never work; null for a sound one.
  pattern_fault: string | null;
}

export function readFileMapping(value: unknown): FileMapping {
  const o = object(value);
  return {
    id: text(o, "id"),
    project_id: text(o, "project_id"),
    glob_pattern: text(o, "glob_pattern"),
    context_node_id: text(o, "context_node_id"),
    created_at: text(o, "created_at"),
    pattern_fault: textOrNull(o, "pattern_fault"),
  };
}
