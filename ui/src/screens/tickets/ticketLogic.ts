// Pure rules of the tickets board: its five status columns, which phase it shows, how tasks fall
// into columns, and the counts and texts its cards show.

import type { Task } from "../../client/records";

export const STATUS_COLUMNS = [
  { status: "backlog", label: "Backlog" },
  { status: "pending", label: "Pending" },
  { status: "in_progress", label: "In Progress" },
  { status: "review", label: "Review" },
  { status: "done", label: "Done" },
] as const;

export type TaskStatus = (typeof STATUS_COLUMNS)[number]["status"];

// The selected phase when it is one of the project's, else the project's first phase.
export function effectivePhaseId(phases: readonly { id: string }[] | undefined, selected: string | null): string | null {
  if (!phases || phases.length === 0) return null;
  if (selected && phases.some((phase) => phase.id === selected)) return selected;
  return phases[0].id;
}

// Tasks by column in list order; a status outside the five is not shown.
export function groupByStatus(tasks: readonly Task[]): Record<TaskStatus, Task[]> {
  const columns = Object.fromEntries(STATUS_COLUMNS.map((column) => [column.status, [] as Task[]])) as Record<TaskStatus, Task[]>;
  for (const task of tasks) {
    const status = task.status as TaskStatus;
    if (status in columns) columns[status].push(task);
  }
  return columns;
}

// Non-blank lines, Windows line breaks included.
export function acceptanceCount(text: string): number {
  return text
    .split(/\r?\n/)
    .filter((line) => line.trim() !== "").length;
}

export const firstLine = (text: string): string => text.split(/\r?\n/)[0];

export interface TaskForm {
  name: string;
  spec: string;
  constraints: string;
  acceptance_criteria: string;
}

export const EMPTY_TASK_FORM: TaskForm = { name: "", spec: "", constraints: "", acceptance_criteria: "" };
export const FORM_FIELDS = ["name", "spec", "constraints", "acceptance_criteria"] as const;

export function formOf(task: Task): TaskForm {
  return { name: task.name, spec: task.spec, constraints: task.constraints, acceptance_criteria: task.acceptance_criteria };
}

// Only what the user changed since the task was opened, so that a save does not put back texts
// an agent wrote to the other fields in the meantime.
export function changedFields(task: Task, form: TaskForm): Partial<TaskForm> {
  const opened = formOf(task);
  const changes: Partial<TaskForm> = {};
  for (const name of FORM_FIELDS) if (form[name] !== opened[name]) changes[name] = form[name];
  return changes;
}
