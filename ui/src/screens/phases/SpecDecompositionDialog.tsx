// The phase generation dialog: the language model proposes phases and tasks from the
// architecture document, the user reviews and edits them, and the chosen ones are created.
// A creation that fails part-way keeps what it made: pressing "Create selected phases" again
// creates only the proposals not created yet. Replacing the existing phases asks first.

import { useEffect, useRef, useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { createPhase, createTask, deletePhase, getArchitecture } from "../../client/endpoints";
import { decomposeSpec } from "./api";
import type { Phase, Project } from "../../client/records";
import { keys } from "../../client/queries";
import { Dialog, DialogContent, DialogHeader, DialogTitle } from "../../widgets/overlays";
import { showToast } from "../../widgets/toast";
import { useGatewayConfigured } from "../../widgets/copilot/llmAvailability";
import { decomposeRequest, errorText, toPhaseCreateBody, toProposal, type Mode, type Proposal, type Stage } from "./decomposition";
import { LoadingStage, ModeStage, OfflineStage, ReplaceConfirm, ReviewStage } from "./DecompositionStages";

export interface SpecDecompositionDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  project: Project;
  existingPhases: Phase[];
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

        {stage === "offline" && <OfflineStage close={close} />}

        {stage === "mode" && <ModeStage count={count} mode={mode} setMode={setMode} close={close} generate={() => void generate(mode)} />}

        {stage === "loading" && <LoadingStage />}

        {stage === "review" && <ReviewStage proposals={proposals} update={update} creating={creating} close={close} requestCreate={requestCreate} />}
      </DialogContent>

      <ReplaceConfirm open={confirmReplace} onOpenChange={setConfirmReplace} count={phasesAtOpening.current.length} onReplace={() => void create()} />
    </Dialog>
  );
}
