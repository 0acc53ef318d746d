// The phase generation dialog: the language model proposes phases and tasks from the
// architecture document, the user reviews and edits them, and the chosen ones are created.
// A creation that fails part-way keeps what it made: pressing "Create selected phases" again
// creates only the proposals not created yet. Replacing the existing phases asks first.

import { useEffect, useRef, useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { createPhase, createTask, deletePhase, getArchitecture, type PhaseWrite } from "../../client/endpoints";
import { decomposeSpec, type DecomposeRequest } from "./api";
import type { Phase, Project, ProposedPhase } from "../../client/records";
import { keys } from "../../client/queries";
import { parseJsonArray, ruleItemTexts } from "../../shared/fieldReaders";
import { Checkbox, Input, Skeleton, Textarea } from "../../widgets/basics";
import { Button } from "../../widgets/button";
import {
  AlertDialog,
  AlertDialogAction,
  AlertDialogCancel,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
  Dialog,
  DialogContent,
  DialogFooter,
  DialogHeader,
  DialogTitle,
} from "../../widgets/overlays";
import { showToast } from "../../widgets/toast";
import { LlmOfflineNotice, useGatewayConfigured } from "../../widgets/copilot/llmAvailability";

export interface SpecDecompositionDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  project: Project;
  existingPhases: Phase[];
}

type Stage = "mode" | "loading" | "review" | "offline";
type Mode = "append" | "replace";

export interface Proposal {
  name: string;
  description: string;
  phase_order: number;
  tasks: string[];
  dependencies: string[];
  deliverables: string[];
  acceptance_criteria: string[];
  include: boolean;
}

export function toProposal(value: ProposedPhase, index: number): Proposal {
  return { ...value, phase_order: value.phase_order ?? index + 1, include: true };
}

export function toPhaseCreateBody(projectId: string, proposal: Proposal, order: number): PhaseWrite {
  return {
    project_id: projectId,
    name: proposal.name,
    description: proposal.description,
    phase_order: order,
    acceptance_criteria: proposal.acceptance_criteria.join("\n"),
    boundary: "",
    deliverables: JSON.stringify(proposal.deliverables),
    dependencies: JSON.stringify(proposal.dependencies),
  };
}

export function decomposeRequest(content: string, project: Project, existing: readonly Phase[], mode: Mode): DecomposeRequest {
  return {
    feature_description: content,
    tech_stack: parseJsonArray(project.tech_stack),
    constraints: ruleItemTexts(project.constraints),
    existing_phases: mode === "append" ? existing.map((phase) => ({ name: phase.name, description: phase.description })) : [],
  };
}

function errorText(failure: unknown, fallback: string): string {
  return failure instanceof Error && failure.message ? failure.message : fallback;
}

export function SpecDecompositionDialog({ open, onOpenChange, project, existingPhases }: SpecDecompositionDialogProps) {
  const queryClient = useQueryClient();
  const gateway = useGatewayConfigured();
  const projectId = project.id;
  const [stage, setStage] = useState<Stage>("loading");
  const [mode, setMode] = useState<Mode>("append");
  const [proposals, setProposals] = useState<Proposal[]>([]);
  const [creating, setCreating] = useState(false);
  const [confirmReplace, setConfirmReplace] = useState(false);
  const initialised = useRef(false);
  // Phase ids created for the proposals of this review, by position: a retry skips them.
  const created = useRef<Map<number, string>>(new Map());
  const deleted = useRef<Set<string>>(new Set());
  // The phases to replace, as the project had them when the dialog was drawn.
  const phasesAtOpening = useRef<Phase[]>([]);

  function close() {
    onOpenChange(false);
    setProposals([]);
    created.current = new Map();
    setStage("loading");
  }

  async function generate(chosen: Mode) {
    setStage("loading");
    created.current = new Map();
    try {
      const architecture = await getArchitecture(projectId);
      const content = architecture.content;
      if (content.trim() === "") {
        showToast.error("No architecture document yet. Add one in the Spec Editor first.");
        close();
        return;
      }
      const answer = await decomposeSpec(decomposeRequest(content, project, existingPhases, chosen));
      const phases = answer.phases;
      if (phases.length === 0) {
        showToast.error("The model returned no phases. Try refining the architecture document.");
        close();
        return;
      }
      setProposals(phases.map((phase, i) => toProposal(phase, i)));
      setStage("review");
    } catch (failure) {
      showToast.error(errorText(failure, "Generation failed"));
      close();
    }
  }

  useEffect(() => {
    if (!open) {
      initialised.current = false;
      return;
    }
    if (initialised.current || gateway === null) return;
    initialised.current = true;
    setProposals([]);
    setMode("append");
    created.current = new Map();
    deleted.current = new Set();
    phasesAtOpening.current = existingPhases;
    if (gateway === false) setStage("offline");
    else if (existingPhases.length > 0) setStage("mode");
    else void generate("append");
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, gateway]);

  async function create() {
    const selected = proposals.map((proposal, index) => ({ proposal, index })).filter(({ proposal }) => proposal.include);
    if (selected.length === 0) {
      showToast.error("Select at least one phase.");
      return;
    }
    setCreating(true);
    try {
      // Numbers follow the phases the project had at opening: phases this dialog created before a
      // failure (and that the refreshed list now holds) must not push a retry's numbers on.
      const before = phasesAtOpening.current;
      let order = mode === "replace" ? 0 : Math.max(0, ...before.map((phase) => phase.phase_order));
      for (const { proposal, index } of selected) {
        order += 1;
        if (created.current.has(index)) continue;
        const phase = await createPhase(toPhaseCreateBody(projectId, proposal, order));
        created.current.set(index, phase.id);
        for (const task of proposal.tasks) {
          const name = task.trim();
          if (name === "") continue;
          try {
            await createTask({ phase_id: phase.id, name });
          } catch {
            // a task that cannot be created is left out; the phase stands
          }
        }
      }
      if (mode === "replace") {
        for (const phase of phasesAtOpening.current) {
          const id = phase.id;
          if (deleted.current.has(id)) continue;
          await deletePhase(id);
          deleted.current.add(id);
        }
      }
      await queryClient.invalidateQueries({ queryKey: keys.phases(projectId) });
      showToast.success(`Created ${selected.length} phase${selected.length === 1 ? "" : "s"}`);
      close();
    } catch (failure) {
      showToast.error(errorText(failure, "Failed to create phases"));
      void queryClient.invalidateQueries({ queryKey: keys.phases(projectId) });
    } finally {
      setCreating(false);
    }
  }

  function requestCreate() {
    if (mode === "replace" && phasesAtOpening.current.length > 0 && proposals.some((p) => p.include)) setConfirmReplace(true);
    else void create();
  }

  const update = (index: number, change: Partial<Proposal>) =>
    setProposals((current) => current.map((proposal, i) => (i === index ? { ...proposal, ...change } : proposal)));

  const count = existingPhases.length;
  return (
    <Dialog open={open} onOpenChange={(next) => (next ? onOpenChange(true) : close())}>
      <DialogContent
        className="flex max-h-[min(85vh,900px)] w-[90vw] max-w-[1100px] flex-col"
        onInteractOutside={(event) => {
          if (creating || stage === "review") event.preventDefault();
        }}
        onEscapeKeyDown={(event) => {
          // Edited proposals are only discarded by an explicit close.
          if (creating || stage === "review") event.preventDefault();
        }}
        aria-describedby={undefined}
      >
        <DialogHeader>
          <DialogTitle>Generate Phases from Architecture</DialogTitle>
        </DialogHeader>

        {stage === "offline" && (
          <>
            <LlmOfflineNotice />
            <DialogFooter>
              <Button variant="outline" onClick={close}>
                Cancel
              </Button>
            </DialogFooter>
          </>
        )}

        {stage === "mode" && (
          <>
            <p className="text-sm">
              This project already has {count} phase{count === 1 ? "" : "s"}. How should generated phases be applied?
            </p>
            <div className="flex gap-2">
              <Button variant={mode === "append" ? "default" : "outline"} aria-pressed={mode === "append"} onClick={() => setMode("append")}>
                Append (keep existing)
              </Button>
              <Button variant={mode === "replace" ? "default" : "outline"} aria-pressed={mode === "replace"} onClick={() => setMode("replace")}>
                Replace all
              </Button>
            </div>
            <DialogFooter>
              <Button variant="outline" onClick={close}>
                Cancel
              </Button>
              <Button onClick={() => void generate(mode)}>Generate</Button>
            </DialogFooter>
          </>
        )}

        {stage === "loading" && (
          <div aria-busy="true" className="space-y-3">
            <p className="text-sm text-muted-foreground">Generating phases from the architecture document…</p>
            <Skeleton className="h-16 w-full animate-pulse" />
            <Skeleton className="h-16 w-full animate-pulse" />
            <Skeleton className="h-16 w-full animate-pulse" />
          </div>
        )}

        {stage === "review" && (
          <>
            <div className="min-h-0 flex-1 space-y-3 overflow-y-auto pr-1">
              {proposals.map((proposal, index) => (
                <div key={`${proposal.phase_order}-${index}`} className="space-y-2 rounded-md border p-3">
                  <div className="flex items-center gap-2">
                    <Checkbox
                      checked={proposal.include}
                      aria-label={`Include phase ${proposal.name}`}
                      onCheckedChange={(checked) => update(index, { include: checked === true })}
                    />
                    <Input value={proposal.name} aria-label="Phase name" onChange={(event) => update(index, { name: event.target.value })} />
                  </div>
                  <Textarea
                    value={proposal.description}
                    aria-label="Phase description"
                    rows={2}
                    onChange={(event) => update(index, { description: event.target.value })}
                  />
                  {proposal.tasks.length > 0 && <p className="text-xs text-muted-foreground">Tasks: {proposal.tasks.join(", ")}</p>}
                </div>
              ))}
            </div>
            <div className="border-t pt-3">
              <DialogFooter>
                <Button variant="outline" disabled={creating} onClick={close}>
                  Cancel
                </Button>
                <Button disabled={creating} onClick={requestCreate}>
                  {creating ? "Creating…" : "Create selected phases"}
                </Button>
              </DialogFooter>
            </div>
          </>
        )}
      </DialogContent>

      <AlertDialog open={confirmReplace} onOpenChange={setConfirmReplace}>
        <AlertDialogContent>
          <AlertDialogHeader>
            <AlertDialogTitle>Replace all phases?</AlertDialogTitle>
            <AlertDialogDescription>
              Once the new phases are created, all {phasesAtOpening.current.length} existing phase
              {phasesAtOpening.current.length === 1 ? "" : "s"} of this project and their tasks will be deleted. This cannot be undone.
            </AlertDialogDescription>
          </AlertDialogHeader>
          <AlertDialogFooter>
            <AlertDialogCancel>Cancel</AlertDialogCancel>
            <AlertDialogAction onClick={() => void create()}>Replace all</AlertDialogAction>
          </AlertDialogFooter>
        </AlertDialogContent>
      </AlertDialog>
    </Dialog>
  );
}
