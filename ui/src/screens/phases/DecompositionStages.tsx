// The generation dialog's stages: offline (no language model), the choice between appending to and
// replacing the project's phases, the wait for the model, the review of its proposals, and the
// confirmation before a replacement deletes the phases the project had.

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
  DialogFooter,
} from "../../widgets/overlays";
import { LlmOfflineNotice } from "../../widgets/copilot/llmAvailability";
import type { Mode, Proposal } from "./decomposition";

export function OfflineStage({ close }: { close: () => void }) {
  return (
    <>
      <LlmOfflineNotice />
      <DialogFooter>
        <Button variant="outline" onClick={close}>
          Cancel
        </Button>
      </DialogFooter>
    </>
  );
}

export function ModeStage({ count, mode, setMode, close, generate }: { count: number; mode: Mode; setMode: (mode: Mode) => void; close: () => void; generate: () => void }) {
  return (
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
        <Button onClick={generate}>Generate</Button>
      </DialogFooter>
    </>
  );
}

export function LoadingStage() {
  return (
    <div aria-busy="true" className="space-y-3">
      <p className="text-sm text-muted-foreground">Generating phases from the architecture document…</p>
      <Skeleton className="h-16 w-full animate-pulse" />
      <Skeleton className="h-16 w-full animate-pulse" />
      <Skeleton className="h-16 w-full animate-pulse" />
    </div>
  );
}

export function ReviewStage({
  proposals,
  update,
  creating,
  close,
  requestCreate,
}: {
  proposals: Proposal[];
  update: (index: number, change: Partial<Proposal>) => void;
  creating: boolean;
  close: () => void;
  requestCreate: () => void;
}) {
  return (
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
  );
}

export function ReplaceConfirm({ open, onOpenChange, count, onReplace }: { open: boolean; onOpenChange: (open: boolean) => void; count: number; onReplace: () => void }) {
  return (
    <AlertDialog open={open} onOpenChange={onOpenChange}>
      <AlertDialogContent>
        <AlertDialogHeader>
          <AlertDialogTitle>Replace all phases?</AlertDialogTitle>
          <AlertDialogDescription>
            Once the new phases are created, all {count} existing phase
            {count === 1 ? "" : "s"} of this project and their tasks will be deleted. This cannot be undone.
          </AlertDialogDescription>
        </AlertDialogHeader>
        <AlertDialogFooter>
          <AlertDialogCancel>Cancel</AlertDialogCancel>
          <AlertDialogAction onClick={onReplace}>Replace all</AlertDialogAction>
        </AlertDialogFooter>
      </AlertDialogContent>
    </AlertDialog>
  );
}
