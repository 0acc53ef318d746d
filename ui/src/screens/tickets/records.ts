// The records of the tickets screen, read from the local API's answers with the shared member
// readers (a missing or mistyped member reads as its default).

import { listOf, object, text, textOrNull } from "../../client/records";

export interface TaskReport {
  id: string;
  task_id: string;
  created_at: string;
  agent_session_hint: string | null;
  definitions: string;
  premises: string;
  analysis: string;
  edge_cases: string | null;
  counterexample: string;
  formal_conclusion: string;
  answer: string; // "YES", "NO" or "PARTIAL"
}

export function readTaskReport(value: unknown): TaskReport {
  const o = object(value);
  return {
    id: text(o, "id"),
    task_id: text(o, "task_id"),
    created_at: text(o, "created_at"),
    agent_session_hint: textOrNull(o, "agent_session_hint"),
    definitions: text(o, "definitions"),
    premises: text(o, "premises"),
    analysis: text(o, "analysis"),
    edge_cases: textOrNull(o, "edge_cases"),
    counterexample: text(o, "counterexample"),
    formal_conclusion: text(o, "formal_conclusion"),
    answer: text(o, "answer"),
  };
}

export interface TaskReports {
  reports: TaskReport[];
}

export function readTaskReports(value: unknown): TaskReports {
  return { reports: listOf(object(value).reports, readTaskReport) };
}
