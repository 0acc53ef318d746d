// The tickets board: the tasks of one phase in five status columns. Cards move between columns by
// dragging (shown at once, put back when the service refuses), a click makes a card the
// project's active ticket and opens it in the task editor, and moving a card to "In Progress"
// makes it the active ticket.

import { dragAnnouncements } from "../../widgets/dragAnnouncements";
import { useEffect, useMemo, useState, type ReactNode } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import {
  DndContext,
  DragOverlay,
  PointerSensor,
  pointerWithin,
  useDraggable,
  useDroppable,
  useSensor,
  useSensors,
  type DragEndEvent,
  type DragStartEvent,
} from "@dnd-kit/core";
import { Plus } from "lucide-react";
import { failureText } from "../../client/logger";
import { queries } from "./api";
import { mutations } from "./mutations";
import { useProjectStore, useUiStore } from "../../stores/stores";
import { Badge, Skeleton } from "../../widgets/basics";
import { Button } from "../../widgets/button";
import { CompactSelect } from "../../widgets/compactSelect";
import { showToast } from "../../widgets/toast";
import { cn } from "../../widgets/cn";
import { TaskEditorSheet } from "./TaskEditorSheet";
import {
  EMPTY_TASK_FORM,
  STATUS_COLUMNS,
  acceptanceCount,
  changedFields,
  effectivePhaseId,
  firstLine,
  formOf,
  groupByStatus,
  type TaskForm,
  type TaskStatus,
} from "./ticketLogic";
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
  const [dragged, setDragged] = useState<Task | null>(null);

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

  const sensors = useSensors(useSensor(PointerSensor, { activationConstraint: { distance: 5 } }));

  if (!projectId) return <p className="p-6 text-sm text-muted-foreground">No project selected.</p>;

  const activate = (task: Task) => {
    setActive.mutate({ projectId, taskId: task.id }, { onError: (failure) => showToast.error(failureText(failure)) });
    openOn(task);
  };

  const clearActive = () =>
    setActive.mutate({ projectId, taskId: null }, { onError: (failure) => showToast.error(failureText(failure)) });

  const onDragStart = (event: DragStartEvent) => setDragged(tasks.find((task) => task.id === event.active.id) ?? null);
  const onDragEnd = (event: DragEndEvent) => {
    setDragged(null);
    const task = tasks.find((candidate) => candidate.id === event.active.id);
    const status = event.over ? (String(event.over.id) as TaskStatus) : null;
    if (!task || !phaseId || !status || status === task.status) return;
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
        <DndContext
          sensors={sensors}
          collisionDetection={pointerWithin}
          onDragStart={onDragStart}
          onDragEnd={onDragEnd}
          onDragCancel={() => setDragged(null)}
          accessibility={{
            announcements: dragAnnouncements((id) => {
              const column = STATUS_COLUMNS.find((c) => c.status === id);
              if (column) return `the ${column.label} column`;
              return `task ${tasks.find((t) => t.id === id)?.name || "without a name"}`;
            }),
          }}
          autoScroll={{ threshold: { x: 0, y: 0.2 } }}
        >
          <div className="flex min-h-0 flex-1 gap-3 overflow-x-auto pb-2">
            {STATUS_COLUMNS.map((column) => (
              <StatusColumn key={column.status} status={column.status} label={column.label} count={columns[column.status].length} onAdd={() => openCreate(column.status)}>
                {columns[column.status].map((task) => (
                  <TaskCard key={task.id} task={task} active={task.id === activeTaskId} onActivate={() => activate(task)} />
                ))}
              </StatusColumn>
            ))}
          </div>
          <DragOverlay dropAnimation={null}>{dragged ? <CardFace task={dragged} active={false} floating /> : null}</DragOverlay>
        </DndContext>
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

function StatusColumn({
  status,
  label,
  count,
  onAdd,
  children,
}: {
  status: TaskStatus;
  label: string;
  count: number;
  onAdd: () => void;
  children: ReactNode;
}) {
  const { setNodeRef, isOver } = useDroppable({ id: status });
  return (
    <section aria-label={label} className="flex min-w-[16rem] flex-1 flex-col rounded-lg border bg-muted/30">
      <header className="flex items-center gap-2 border-b px-3 py-2">
        <h3 className="flex-1 text-sm font-medium">{label}</h3>
        <Badge variant="secondary">{count}</Badge>
        <Button variant="ghost" size="icon" className="h-6 w-6" aria-label={`Add task to ${label}`} title={`Add task to ${label}`} onClick={onAdd}>
          <Plus className="h-3.5 w-3.5" />
        </Button>
      </header>
      <div ref={setNodeRef} data-drop-zone={status} className={cn("flex min-h-[8rem] flex-1 flex-col gap-2 overflow-y-auto p-2", isOver && "bg-primary/10")}>
        {count === 0 ? <p className="py-4 text-center text-xs text-muted-foreground">No tasks</p> : children}
      </div>
    </section>
  );
}

function TaskCard({ task, active, onActivate }: { task: Task; active: boolean; onActivate: () => void }) {
  const { setNodeRef, listeners, attributes, isDragging } = useDraggable({ id: task.id });
  return (
    <div
      ref={setNodeRef}
      {...attributes}
      {...listeners}
      role="button"
      tabIndex={0}
      aria-label={task.name}
      aria-current={active ? "true" : undefined}
      onClick={onActivate}
      onKeyDown={(event) => {
        if (event.key === "Enter" || event.key === " ") {
          event.preventDefault();
          onActivate();
        }
      }}
      className={cn("cursor-pointer rounded-md outline-none focus-visible:ring-2 focus-visible:ring-ring", isDragging && "opacity-40")}
    >
      <CardFace task={task} active={active} />
    </div>
  );
}

function CardFace({ task, active, floating }: { task: Task; active: boolean; floating?: boolean }) {
  const reportsQuery = useQuery(queries.taskReports(task.id));
  const reports = reportsQuery.data?.reports.length ?? 0;
  const criteria = acceptanceCount(task.acceptance_criteria);
  const spec = task.spec;
  return (
    <div className={cn("flex flex-col gap-1.5 rounded-md border bg-card p-2.5 text-sm shadow-sm", active && "ring-2 ring-primary", floating && "shadow-lg")}>
      <span className="font-medium">{task.name}</span>
      {spec !== "" && (
        <span className="truncate text-xs text-muted-foreground" title={spec}>
          {firstLine(spec)}
        </span>
      )}
      <div className="flex gap-1.5">
        <Badge variant="outline" title={`${criteria} acceptance criteria`}>
          AC {criteria}
        </Badge>
        <Badge variant="outline" title={`${reports} reports`}>
          R {reports}
        </Badge>
      </div>
    </div>
  );
}
