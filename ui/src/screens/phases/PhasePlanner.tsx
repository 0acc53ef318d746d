// The phase planner: the selected project's phases in their order, reordered by dragging their
// handles (pointer or keyboard), created, described, tied to path globs and deleted after a
// confirmation that names the tasks going with the phase. The dependency graph tab is loaded on
// first use.

import { dragAnnouncements } from "../../widgets/dragAnnouncements";
import { Suspense, lazy, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import {
  DndContext,
  KeyboardSensor,
  PointerSensor,
  closestCenter,
  useSensor,
  useSensors,
  type DragEndEvent,
} from "@dnd-kit/core";
import { SortableContext, sortableKeyboardCoordinates, useSortable, verticalListSortingStrategy } from "@dnd-kit/sortable";
import { CSS } from "@dnd-kit/utilities";
import { ChevronDown, ChevronRight, GripVertical, Plus, Sparkles, Trash2 } from "lucide-react";
import { failureText } from "../../client/logger";
import { loadAfterProof } from "../../client/pageSession";
import { queries } from "../../client/queries";
import { mutations } from "./mutations";
import { useProjectStore, useUiStore } from "../../stores/stores";
import { Badge, Input, Skeleton, Textarea } from "../../widgets/basics";
import { Button } from "../../widgets/button";
import {
  AlertDialog,
  AlertDialogCancel,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
  Dialog,
  DialogContent,
  DialogHeader,
  DialogTitle,
} from "../../widgets/overlays";
import { Tabs, TabsContent, TabsList, TabsTrigger } from "../../widgets/selection";
import { showToast } from "../../widgets/toast";
import { cn } from "../../widgets/cn";
import { EntryListEditor } from "../../widgets/entryListEditor";
import { SpecDecompositionDialog } from "./SpecDecompositionDialog";
import {
  idSequence,
  parseGlobs,
  renumbering,
  reorderPhases,
} from "./phaseLogic";
import type { Phase } from "../../client/records";

const DependencyGraphView = lazy(loadAfterProof(() => import("./DependencyGraphView").then((m) => ({ default: m.DependencyGraphView }))));


function usePlanningWrites() {
  const qc = useQueryClient();
  return useMemo(() => mutations(qc), [qc]);
}

export function PhaseStatusBadge({ status }: { status: string }) {
  const variant = status === "active" ? "default" : status === "complete" ? "outline" : "secondary";
  return <Badge variant={variant}>{status}</Badge>;
}

export function PhasePlanner() {
  const projectId = useProjectStore((s) => s.projectId);
  const setSelectedPhaseId = useUiStore((s) => s.setSelectedPhaseId);
  const setActivePanel = useUiStore((s) => s.setActivePanel);
  const writes = usePlanningWrites();
  const phasesQuery = useQuery(queries.phases(projectId));
  const projectQuery = useQuery(queries.project(projectId));
  const updatePhase = useMutation(writes.updatePhase);

  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  const [newOpen, setNewOpen] = useState(false);
  const [generateOpen, setGenerateOpen] = useState(false);
  const [pending, setPending] = useState<Phase[]>([]);
  const [deleting, setDeleting] = useState<Phase | null>(null);

  const loaded = phasesQuery.data;
  // A drop's order is shown until the service's list comes back in a different id sequence.
  const sequence = idSequence(loaded);
  const lastSequence = useRef(sequence);
  useEffect(() => {
    if (lastSequence.current !== sequence) {
      lastSequence.current = sequence;
      setPending([]);
    }
  }, [sequence]);

  const display = pending.length > 0 ? pending : (loaded ?? []);

  const sensors = useSensors(
    useSensor(PointerSensor, { activationConstraint: { distance: 5 } }),
    useSensor(KeyboardSensor, { coordinateGetter: sortableKeyboardCoordinates }),
  );

  if (!projectId) return <p className="p-6 text-sm text-muted-foreground">No project selected.</p>;
  if (phasesQuery.isLoading) {
    return (
      <div className="flex flex-col gap-3 p-6" aria-busy="true">
        {[0, 1, 2].map((n) => (
          <Skeleton key={n} className="h-12 w-full" />
        ))}
      </div>
    );
  }

  const onDragEnd = (event: DragEndEvent) => {
    const next = reorderPhases(display, String(event.active.id), event.over ? String(event.over.id) : null);
    if (!next) return;
    setPending(next);
    for (const change of renumbering(next)) {
      updatePhase
        .mutateAsync({ id: change.id, body: { phase_order: change.phase_order } })
        .catch((failure) => showToast.error(failureText(failure)));
    }
  };

  const toggle = (id: string) =>
    setExpanded((current) => {
      const next = new Set(current);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });

  const onPhaseClick = (id: string) => {
    setSelectedPhaseId(id);
    setActivePanel("task-manager");
  };

  return (
    <div className="flex flex-col gap-4 p-6">
      <div className="flex items-center justify-between gap-2">
        <h2 className="text-xl font-semibold">Phase Planner</h2>
        <div className="flex gap-2">
          <Button variant="outline" size="sm" disabled={!projectQuery.data} onClick={() => setGenerateOpen(true)}>
            <Sparkles className="h-4 w-4" aria-hidden />
            Generate from Architecture
          </Button>
          <Button size="sm" onClick={() => setNewOpen(true)}>
            <Plus className="h-4 w-4" aria-hidden />
            Add Phase
          </Button>
        </div>
      </div>
      <Tabs defaultValue="list">
        <TabsList>
          <TabsTrigger value="list">List</TabsTrigger>
          <TabsTrigger value="graph">Dependency Graph</TabsTrigger>
        </TabsList>
        <TabsContent value="list" className="mt-4">
          {display.length === 0 ? (
            <p className="py-10 text-center text-sm text-muted-foreground">No phases yet. Create one to get started.</p>
          ) : (
            <DndContext
              sensors={sensors}
              collisionDetection={closestCenter}
              onDragEnd={onDragEnd}
              accessibility={{
                announcements: dragAnnouncements((id) => `phase ${display.find((phase) => phase.id === id)?.name || "without a name"}`),
              }}
            >
              <SortableContext items={display.map((phase) => phase.id)} strategy={verticalListSortingStrategy}>
                <ul className="flex flex-col gap-2" aria-label="Phases">
                  {display.map((phase) => (
                    <PhaseCard
                      key={phase.id}
                      phase={phase}
                      expanded={expanded.has(phase.id)}
                      onToggle={() => toggle(phase.id)}
                      onDelete={() => setDeleting(phase)}
                    />
                  ))}
                </ul>
              </SortableContext>
            </DndContext>
          )}
        </TabsContent>
        <TabsContent value="graph" className="mt-4">
          {!loaded || loaded.length === 0 ? (
            <p className="py-10 text-center text-sm text-muted-foreground">No phases to display.</p>
          ) : (
            <div className="h-[500px] min-h-[400px] rounded-md border">
              <Suspense fallback={<Centered>Loading dependency graph…</Centered>}>
                <DependencyGraphView phases={loaded} onPhaseClick={onPhaseClick} />
              </Suspense>
            </div>
          )}
        </TabsContent>
      </Tabs>
      <NewPhaseDialog open={newOpen} onOpenChange={setNewOpen} projectId={projectId} existingCount={loaded?.length ?? 0} />
      <DeletePhaseDialog phase={deleting} projectId={projectId} onClose={() => setDeleting(null)} />
      {projectQuery.data && (
        <SpecDecompositionDialog
          open={generateOpen}
          onOpenChange={setGenerateOpen}
          project={projectQuery.data}
          existingPhases={loaded ?? []}
        />
      )}
    </div>
  );
}

function Centered({ children }: { children: ReactNode }) {
  return <div className="flex h-full items-center justify-center text-sm text-muted-foreground">{children}</div>;
}

function PhaseCard({
  phase,
  expanded,
  onToggle,
  onDelete,
}: {
  phase: Phase;
  expanded: boolean;
  onToggle: () => void;
  onDelete: () => void;
}) {
  const { attributes, listeners, setNodeRef, setActivatorNodeRef, transform, transition, isDragging } = useSortable({ id: phase.id });
  const name = phase.name;
  return (
    <li
      ref={setNodeRef}
      style={{ transform: CSS.Transform.toString(transform), transition }}
      className={cn("rounded-lg border bg-card", isDragging && "opacity-60")}
      aria-label={`Phase ${name}`}
    >
      <div className="flex items-center gap-2 px-3 py-2">
        <button
          type="button"
          ref={setActivatorNodeRef}
          {...attributes}
          {...listeners}
          aria-label={`Reorder phase ${name}`}
          className="cursor-grab touch-none rounded p-1 text-muted-foreground hover:bg-accent"
        >
          <GripVertical className="h-4 w-4" aria-hidden />
        </button>
        <Button variant="ghost" size="icon" className="h-7 w-7" aria-label={`${expanded ? "Collapse" : "Expand"} phase ${name}`} onClick={onToggle}>
          {expanded ? <ChevronDown className="h-4 w-4" /> : <ChevronRight className="h-4 w-4" />}
        </Button>
        <span className="flex-1 truncate font-medium">{name}</span>
        <PhaseStatusBadge status={phase.status} />
        <span className="text-sm text-muted-foreground">#{phase.phase_order}</span>
        <Button variant="ghost" size="icon" className="h-7 w-7" aria-label={`Delete phase ${name}`} onClick={onDelete}>
          <Trash2 className="h-4 w-4" />
        </Button>
      </div>
      {expanded && <PhaseDetails phase={phase} />}
    </li>
  );
}

function PhaseDetails({ phase }: { phase: Phase }) {
  const writes = usePlanningWrites();
  const tasksQuery = useQuery(queries.tasks(phase.id));
  const save = useMutation(writes.updatePhase);
  const stored = phase.description;
  const [description, setDescription] = useState(stored);

  if (tasksQuery.isLoading) return <Skeleton className="mx-3 mb-3 h-24" />;
  const tasks = tasksQuery.data ?? [];

  const onSave = () =>
    save.mutate(
      { id: phase.id, body: { description } },
      {
        onSuccess: () => showToast.success("Phase updated"),
        onError: (failure) => showToast.error(failureText(failure)),
      },
    );

  return (
    <div className="flex flex-col gap-4 border-t px-4 py-3">
      <div className="flex flex-col gap-2">
        <label className="text-sm font-medium" htmlFor={`phase-description-${phase.id}`}>
          Description
        </label>
        <Textarea
          id={`phase-description-${phase.id}`}
          rows={6}
          className="resize-y"
          placeholder="Phase description…"
          value={description}
          onChange={(event) => setDescription(event.target.value)}
        />
        <div>
          <Button variant="outline" size="sm" disabled={save.isPending || description === stored} onClick={onSave}>
            Save
          </Button>
        </div>
      </div>
      <PathGlobsEditor phase={phase} />
      <div className="flex flex-col gap-1">
        <h4 className="text-sm font-medium">Tasks ({tasks.length})</h4>
        {tasks.length === 0 ? (
          <p className="text-sm text-muted-foreground">No tasks yet.</p>
        ) : (
          <ul className="flex flex-col gap-1">
            {tasks.map((task) => (
              <li key={task.id} className="flex items-center justify-between rounded border px-2 py-1 text-sm">
                <span className="truncate">{task.name}</span>
                <Badge variant="outline">{task.status}</Badge>
              </li>
            ))}
          </ul>
        )}
      </div>
    </div>
  );
}

function PathGlobsEditor({ phase }: { phase: Phase }) {
  const writes = usePlanningWrites();
  const update = useMutation(writes.updatePhase);
  const { globs, malformed } = parseGlobs(phase.path_globs);
  return (
    <EntryListEditor
      title="Path Globs"
      hint="Files inside these globs belong to this phase — the drift engine flags work outside them."
      malformedNote={malformed ? "Could not parse existing globs; starting from an empty list." : null}
      entries={globs}
      onChange={(next) => update.mutate({ id: phase.id, body: { path_globs: JSON.stringify(next) } })}
      placeholder="Glob pattern (e.g. src/**)"
      addLabel="Add glob"
      busy={update.isPending}
      removeIcon={<Trash2 className="h-3.5 w-3.5" />}
    />
  );
}

function NewPhaseDialog({
  open,
  onOpenChange,
  projectId,
  existingCount,
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  projectId: string;
  existingCount: number;
}) {
  const writes = usePlanningWrites();
  const create = useMutation(writes.createPhase);
  const [name, setName] = useState("");
  const [description, setDescription] = useState("");

  const onCreate = () => {
    if (name.trim() === "") return;
    create.mutate(
      { project_id: projectId, name: name.trim(), phase_order: existingCount + 1, description },
      {
        onSuccess: () => {
          onOpenChange(false);
          setName("");
          setDescription("");
          showToast.success("Phase created");
        },
        onError: (failure) => showToast.error(failureText(failure)),
      },
    );
  };

  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent className="flex h-[85vh] max-h-[900px] w-[90vw] max-w-[1100px] flex-col" aria-describedby={undefined}>
        <DialogHeader>
          <DialogTitle>New Phase</DialogTitle>
        </DialogHeader>
        <label className="text-sm font-medium" htmlFor="new-phase-name">
          Name
        </label>
        <Input id="new-phase-name" placeholder="Phase name" value={name} onChange={(event) => setName(event.target.value)} />
        <label className="text-sm font-medium" htmlFor="new-phase-description">
          Description
        </label>
        <Textarea
          id="new-phase-description"
          className="min-h-0 flex-1 resize-none"
          placeholder="What this phase delivers, its boundary, and acceptance criteria…"
          value={description}
          onChange={(event) => setDescription(event.target.value)}
        />
        <Button className="w-full" disabled={create.isPending} onClick={onCreate}>
          {create.isPending ? "Creating…" : "Create Phase"}
        </Button>
      </DialogContent>
    </Dialog>
  );
}

// The service deletes a phase's tasks and their reports with it, so the confirmation lists them
// (read fresh for the question) and "Delete" waits until that list is known.
function DeletePhaseDialog({ phase, projectId, onClose }: { phase: Phase | null; projectId: string; onClose: () => void }) {
  const writes = usePlanningWrites();
  const remove = useMutation(writes.deletePhase);
  const tasksQuery = useQuery({ ...queries.tasks(phase?.id ?? null), enabled: phase !== null, staleTime: 0 });
  const name = phase?.name ?? "";
  const tasks = tasksQuery.data ?? [];
  const tasksKnown = tasksQuery.isSuccess || tasksQuery.isError;

  const onDelete = () => {
    if (!phase) return;
    remove.mutate(
      { id: phase.id, projectId },
      {
        onSuccess: () => {
          onClose();
          showToast.success("Phase deleted");
        },
        onError: (failure) => showToast.error(failureText(failure)),
      },
    );
  };

  let body: ReactNode;
  if (!tasksKnown) body = "Looking up its tasks…";
  else if (tasksQuery.isError) body = "Its tasks could not be listed; any tasks and their reports are deleted with it.";
  else if (tasks.length === 0) body = "It has no tasks. This action cannot be undone.";
  else if (tasks.length === 1) body = "Its task and the task's reports are deleted with it. This action cannot be undone.";
  else body = `Its ${tasks.length} tasks and their reports are deleted with it. This action cannot be undone.`;

  return (
    <AlertDialog open={phase !== null} onOpenChange={(open) => !open && onClose()}>
      <AlertDialogContent>
        <AlertDialogHeader>
          <AlertDialogTitle>Delete phase "{name}"?</AlertDialogTitle>
          <AlertDialogDescription>{body}</AlertDialogDescription>
        </AlertDialogHeader>
        {tasksQuery.isSuccess && tasks.length > 0 && (
          <ul className="max-h-48 list-disc overflow-auto pl-6 text-sm" aria-label="Tasks deleted with the phase">
            {tasks.map((task) => (
              <li key={task.id}>{task.name}</li>
            ))}
          </ul>
        )}
        <AlertDialogFooter>
          <AlertDialogCancel>Cancel</AlertDialogCancel>
          <Button variant="destructive" disabled={!tasksKnown || remove.isPending} onClick={onDelete}>
            {remove.isPending ? "Deleting..." : "Delete"}
          </Button>
        </AlertDialogFooter>
      </AlertDialogContent>
    </AlertDialog>
  );
}
