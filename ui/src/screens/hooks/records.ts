// The records of the hooks screen, read from the local API's answers with the shared member
// readers (a missing or mistyped member reads as its default).

import { flag, object, text, texts } from "../../client/records";

// The hook configuration an install would write (dry run) or wrote.
export interface HookInstallResult {
  dry_run: boolean;
  agent_id: string;
  file_path: string;
  format: string;
  merged_content: string;
  warnings: string[];
  commit_viable: boolean;
  best_effort: boolean;
  // What the user should know before trusting the agent's hooks: commands of the agent's own file
  // they have not reviewed.
  notes: string[];
}

export function readHookInstallResult(value: unknown): HookInstallResult {
  const o = object(value);
  return {
    dry_run: flag(o, "dry_run"),
    agent_id: text(o, "agent_id"),
    file_path: text(o, "file_path"),
    format: text(o, "format"),
    merged_content: text(o, "merged_content"),
    warnings: texts(o, "warnings"),
    commit_viable: flag(o, "commit_viable"),
    best_effort: flag(o, "best_effort"),
    notes: Array.isArray(o.notes) ? texts(o, "notes") : [],
  };
}
