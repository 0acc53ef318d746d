// The tickets board: the tasks of one phase in five status columns. Cards move between columns by
// dragging (shown at once, put back when the service refuses), a click makes a card the
// project's active ticket and opens it in the task editor, and moving a card to "In Progress"
// makes it the active ticket.

import { useEffect, useMemo, useState } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { Plus } from "lucide-react";
import { failureText } from "../../client/logger";
import { queries } from "./api";
import { mutations } from "./mutations";
import { useProjectStore, useUiStore } from "../../stores/stores";
import { Skeleton } from "../../widgets/basics";
import { Button } from "../../widgets/button";
import { CompactSelect } from "../../widgets/compactSelect";
import { showToast } from "../../widgets/toast";
import { TaskBoard } from "./TaskBoard";
import { TaskEditorSheet } from "./TaskEditorSheet";
import { EMPTY_TASK_FORM, changedFields, effectivePhaseId, formOf, groupByStatus, type TaskForm, type TaskStatus } from "./ticketLogic";
import type { Task } from "../../client/records";

export function TicketsPanel() {
  const projectId = useProjectStore((s) => s.projectId);
  const selectedPhaseId = useUiStore((s) => s.selectedPhaseId);
  const setSelectedPhaseId = useUiStore((s) => s.setSelectedPhaseId);
  const selectedTaskId = useUiStore((s) => s.selectedTaskId);
  const setSelectedTaskId = useUiStore((s) => s.setSelectedTaskId);
  const qc = useQueryClient();
  const writes = useMemo(() => mutations(qc), [qc]);

  const phasesQuery = useQuery(queries.phases(projectId));
  const phases = phasesQuery.data ?? [];
  const phaseId = effectivePhaseId(phasesQuery.data, selectedPhaseId);
  const tasksQuery = useQuery(queries.tasks(phaseId));
  const activeQuery = useQuery(queries.activeTicket(projectId));
  const activeTaskId = activeQuery.data?.task?.id ?? null;

  const createTask = useMutation(writes.createTask);
  const updateTask = useMutation(writes.updateTask);
  const deleteTask = useMutation(writes.deleteTask);
  const setActive = useMutation(writes.setActiveTicket);
  const moveTask = useMutation(writes.changeTaskStatus);

  const [creating, setCreating] = useState(false);
  const [editing, setEditing] = useState<Task | null>(null);
  const [createStatus, setCreateStatus] = useState<TaskStatus>("backlog");
  const [form, setForm] = useState<TaskForm>(EMPTY_TASK_FORM);

  const tasks = useMemo(() => tasksQuery.data ?? [], [tasksQuery.data]);
  const columns = useMemo(() => groupByStatus(tasks), [tasks]);

  const openOn = (task: Task) => {
    setCreating(false);
    setEditing(task);
    setForm(formOf(task));
  };
  const openCreate = (status: TaskStatus) => {
    setEditing(null);
    setForm(EMPTY_TASK_FORM);
    setCreateStatus(status);
    setCreating(true);
  };
  const close = () => {
    setCreating(false);
    setEditing(null);
    setForm(EMPTY_TASK_FORM);
  };

  // Another screen picked a task: open it once it is on the board shown.
  useEffect(() => {
    if (!selectedTaskId) return;
    const task = tasks.find((candidate) => candidate.id === selectedTaskId);
    if (!task) return;
    openOn(task);
    setSelectedTaskId(null);
  }, [selectedTaskId, tasks, setSelectedTaskId]);
  if (!projectId) return <p className="p-6 text-sm text-muted-foreground">No project selected.</p>;

  const activate = (task: Task) => {
    setActive.mutate({ projectId, taskId: task.id }, { onError: (failure) => showToast.error(failureText(failure)) });
    openOn(task);
  };

  const clearActive = () =>
    setActive.mutate({ projectId, taskId: null }, { onError: (failure) => showToast.error(failureText(failure)) });

  const onMove = (task: Task, status: TaskStatus) => {
    if (!phaseId) return;
    const wasActive = task.id === activeTaskId;
    moveTask
      .mutateAsync({ id: task.id, phaseId, status })
      .then(() => {
        if (status === "in_progress") setActive.mutateAsync({ projectId, taskId: task.id }).catch((failure) => showToast.error(failureText(failure)));
        else if (wasActive) clearActive();
      })
      .catch((failure) => showToast.error(failureText(failure)));
  };

  const onCreate = () => {
    if (!phaseId || form.name.trim() === "") return;
    createTask.mutate(
      { phase_id: phaseId, name: form.name.trim(), status: createStatus, ...withoutName(form) },
      {
        onSuccess: () => {
          close();
          showToast.success("Task created");
        },
        onError: (failure) => showToast.error(failureText(failure)),
      },
    );
  };

  const onSave = () => {
    if (!editing) return;
    const changes = changedFields(editing, form);
    if (Object.keys(changes).length === 0) {
      close();
      return;
    }
    updateTask.mutate(
      { id: editing.id, body: changes },
      {
        onSuccess: () => {
          close();
          showToast.success("Task updated");
        },
        onError: (failure) => showToast.error(failureText(failure)),
      },
    );
  };

  const onDelete = () => {
    if (!editing || !phaseId) return;
    const wasActive = editing.id === activeTaskId;
    deleteTask.mutate(
      { id: editing.id, phaseId },
      {
        onSuccess: () => {
          if (wasActive) clearActive();
          close();
          showToast.success("Ticket deleted");
        },
        onError: (failure) => showToast.error(failureText(failure)),
      },
    );
  };

  const effectivePhase = phases.find((phase) => phase.id === phaseId);

  return (
    <div className="flex h-full flex-col gap-4 p-6">
      <div className="flex items-center justify-between gap-2">
        <h2 className="text-xl font-semibold">Tickets</h2>
        <div className="flex items-center gap-2">
          {phases.length > 0 && (
            <CompactSelect
              className="w-56"
              value={phaseId ?? ""}
              display={`Phase: ${effectivePhase?.name ?? ""}`}
              options={phases.map((phase) => ({ value: phase.id, label: phase.name }))}
              onChange={setSelectedPhaseId}
              aria-label={`Select phase: ${effectivePhase?.name ?? ""}`}
            />
          )}
          <Button size="sm" onClick={() => openCreate("backlog")}>
            <Plus className="h-4 w-4" aria-hidden />
            Add Task
          </Button>
        </div>
      </div>
      {tasksQuery.isLoading ? (
        <div className="flex flex-col gap-3">
          {[0, 1, 2].map((n) => (
            <Skeleton key={n} className="h-12 w-full" />
          ))}
        </div>
      ) : phaseId ? (
        <TaskBoard tasks={tasks} columns={columns} activeTaskId={activeTaskId} onActivate={activate} onAdd={openCreate} onMove={onMove} />
      ) : (
        <p className="text-sm text-muted-foreground">Select a phase to view tasks.</p>
      )}
      <TaskEditorSheet
        open={creating || editing !== null}
        task={editing}
        form={form}
        setField={(name, value) => setForm((current) => ({ ...current, [name]: value }))}
        onClose={close}
        onCreate={onCreate}
        onSave={onSave}
        onDelete={onDelete}
        deleting={deleteTask.isPending}
      />
    </div>
  );
}

function withoutName(form: TaskForm) {
  return { spec: form.spec, constraints: form.constraints, acceptance_criteria: form.acceptance_criteria };
}
