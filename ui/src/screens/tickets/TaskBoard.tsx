// The tickets board's columns and cards: one column per status, each card dragged between them
// (with a floating copy under the pointer and the moves announced to screen readers) or
// activated by a click, Enter or Space.

import { useState, type ReactNode } from "react";
import { useQuery } from "@tanstack/react-query";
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
import type { Task } from "../../client/records";
import { Badge } from "../../widgets/basics";
import { Button } from "../../widgets/button";
import { cn } from "../../widgets/cn";
import { dragAnnouncements } from "../../widgets/dragAnnouncements";
import { queries } from "./api";
import { STATUS_COLUMNS, acceptanceCount, firstLine, type TaskStatus } from "./ticketLogic";

export function TaskBoard({
  tasks,
  columns,
  activeTaskId,
  onActivate,
  onAdd,
  onMove,
}: {
  tasks: Task[];
  columns: Record<TaskStatus, Task[]>;
  activeTaskId: string | null;
  onActivate: (task: Task) => void;
  onAdd: (status: TaskStatus) => void;
  onMove: (task: Task, status: TaskStatus) => void;
}) {
  const [dragged, setDragged] = useState<Task | null>(null);
  const sensors = useSensors(useSensor(PointerSensor, { activationConstraint: { distance: 5 } }));

  const onDragStart = (event: DragStartEvent) => setDragged(tasks.find((task) => task.id === event.active.id) ?? null);
  const onDragEnd = (event: DragEndEvent) => {
    setDragged(null);
    const task = tasks.find((candidate) => candidate.id === event.active.id);
    const status = event.over ? (String(event.over.id) as TaskStatus) : null;
    if (!task || !status || status === task.status) return;
    onMove(task, status);
  };

  return (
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
          <StatusColumn key={column.status} status={column.status} label={column.label} count={columns[column.status].length} onAdd={() => onAdd(column.status)}>
            {columns[column.status].map((task) => (
              <TaskCard key={task.id} task={task} active={task.id === activeTaskId} onActivate={() => onActivate(task)} />
            ))}
          </StatusColumn>
        ))}
      </div>
      <DragOverlay dropAnimation={null}>{dragged ? <CardFace task={dragged} active={false} floating /> : null}</DragOverlay>
    </DndContext>
  );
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
