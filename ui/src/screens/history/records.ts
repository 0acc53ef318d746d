// The records of the history screen, read from the local API's answers with the shared member
// readers (a missing or mistyped member reads as its default).

import { number, object, text, textOrNull } from "../../client/records";

export interface ChangeEvent {
  id: string;
  project_id: string;
  session_id: string | null;
  timestamp: string;
  source: string;
  git_commit_hash: string | null;
  git_author: string | null;
  change_type: string;
  file_path: string;
  old_file_path: string | null;
  diff_summary: string | null;
  diff_stat: string | null;
  classification: string; // "drift", "unknown", "growth" or "expected"
  classification_confidence: number;
  classification_reasons: string; // JSON text of a list
  matched_node_id: string | null;
  matched_task_id: string | null;
  matched_file_mapping_id: string | null;
  user_action: string;
  suggested_placement: string | null;
  ingested_node_id: string | null;
  sync_batch_id: string | null;
  created_at: string;
  reviewed_at: string | null;
}

export function readChangeEvent(value: unknown): ChangeEvent {
  const o = object(value);
  return {
    id: text(o, "id"),
    project_id: text(o, "project_id"),
    session_id: textOrNull(o, "session_id"),
    timestamp: text(o, "timestamp"),
    source: text(o, "source"),
    git_commit_hash: textOrNull(o, "git_commit_hash"),
    git_author: textOrNull(o, "git_author"),
    change_type: text(o, "change_type"),
    file_path: text(o, "file_path"),
    old_file_path: textOrNull(o, "old_file_path"),
    diff_summary: textOrNull(o, "diff_summary"),
    diff_stat: textOrNull(o, "diff_stat"),
    classification: text(o, "classification"),
    classification_confidence: number(o, "classification_confidence"),
    classification_reasons: text(o, "classification_reasons"),
    matched_node_id: textOrNull(o, "matched_node_id"),
    matched_task_id: textOrNull(o, "matched_task_id"),
    matched_file_mapping_id: textOrNull(o, "matched_file_mapping_id"),
    user_action: text(o, "user_action"),
    suggested_placement: textOrNull(o, "suggested_placement"),
    ingested_node_id: textOrNull(o, "ingested_node_id"),
    sync_batch_id: textOrNull(o, "sync_batch_id"),
    created_at: text(o, "created_at"),
    reviewed_at: textOrNull(o, "reviewed_at"),
  };
}

export interface Snapshot {
  id: number;
  timestamp: string;
  project_state: string; // the project's state document as JSON text
  trigger: string;
  label: string | null;
}

export function readSnapshot(value: unknown): Snapshot {
  const o = object(value);
  return {
    id: number(o, "id"),
    timestamp: text(o, "timestamp"),
    project_state: text(o, "project_state"),
    trigger: text(o, "trigger"),
    label: textOrNull(o, "label"),
  };
}
