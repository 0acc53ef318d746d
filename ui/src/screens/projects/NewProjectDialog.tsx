// The New Project dialog: import an existing repository (create, connect, select, scan, then the
// import wizard), start an empty sandbox project, or start the guided flow. A project created
// here arms the dashboard's agent-setup reminder. A create that fails part-way deletes what it
// made (warned when that fails too) and leaves the dialog open with its fields.

import { useEffect, useRef, useState } from "react";
import { useMutation, useQueryClient } from "@tanstack/react-query";
import { ArrowLeft, Box, Download, Loader2, Sparkles, Wand2 } from "lucide-react";
import * as api from "../../client/endpoints";
import { failureText } from "../../client/logger";
import { mutations } from "./mutations";
import { keys } from "../../client/queries";
import { needsAgentSetupKey, removeLocal, writeLocal } from "../../stores/storageKeys";
import { startGuidedProject } from "../../stores/guidedProjectStart";
import { forgetDeletedProject, useProjectStore, useUiStore } from "../../stores/stores";
import { Button } from "../../widgets/button";
import { Input, Label } from "../../widgets/basics";
import { FolderBrowseButton } from "../../widgets/folderPicker";
import { Dialog, DialogContent, DialogHeader, DialogTitle } from "../../widgets/overlays";
import { showToast } from "../../widgets/toast";

type Step = "choose" | "import" | "new";

const TITLES: Record<Step, string> = { choose: "New Project", import: "Import Existing Project", new: "Start New Project" };

// The last non-empty piece of a path, with backslashes read as "/" ("" when there is none).
export function nameFromPath(path: string): string {
  const pieces = path.replace(/\\/g, "/").split("/").filter((piece) => piece.length > 0);
  return pieces.length > 0 ? pieces[pieces.length - 1] : "";
}



function ChoiceButton({
  icon,
  title,
  description,
  onClick,
  disabled,
}: {
  icon: React.ReactNode;
  title: string;
  description: string;
  onClick: () => void;
  disabled?: boolean;
}) {
  return (
    <button
      type="button"
      disabled={disabled}
      onClick={onClick}
      className="flex items-start gap-3 rounded-lg border p-4 text-left hover:bg-accent disabled:pointer-events-none disabled:opacity-50"
    >
      {icon}
      <span>
        <span className="block text-sm font-medium">{title}</span>
        <span className="block text-xs text-muted-foreground">{description}</span>
      </span>
    </button>
  );
}

export function NewProjectDialog({ open, onOpenChange }: { open: boolean; onOpenChange: (open: boolean) => void }) {
  const qc = useQueryClient();
  const [step, setStep] = useState<Step>("choose");
  const [name, setName] = useState("");
  const [path, setPath] = useState("");
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);
  const handedOff = useRef(false);
  const nameField = useRef<HTMLInputElement>(null);
  const base = mutations(qc).createProject;
  const create = useMutation({
    ...base,
    onSuccess: async (...args: Parameters<NonNullable<typeof base.onSuccess>>) => {
      await base.onSuccess?.(...args);
      writeLocal(needsAgentSetupKey(args[0].id), "1");
    },
  });
  const creating = create.isPending;

  useEffect(() => {
    if (step === "new") nameField.current?.focus();
  }, [step]);

  const reset = () => {
    setStep("choose");
    setName("");
    setPath("");
  };
  const close = () => {
    reset();
    onOpenChange(false);
  };

  const browse = (picked: string) => {
    setPath(picked);
    if (name.trim() === "") setName(nameFromPath(picked));
  };

  // Best-effort removal of a half-made project; the selection forgets it at once.
  const cleanUp = async (id: string, typedName: string, warning: string) => {
    try {
      await api.deleteProject(id);
      forgetDeletedProject(id);
      removeLocal(needsAgentSetupKey(id));
      void qc.invalidateQueries({ queryKey: keys.projects() });
    } catch (failure) {
      showToast.warning(`${warning} "${typedName}" manually`, { description: failureText(failure, "") });
    }
  };

  const importAndScan = async () => {
    const trimmedName = name.trim();
    const trimmedPath = path.trim();
    if (busyRef.current || !trimmedName || !trimmedPath) return;
    busyRef.current = true;
    setBusy(true);
    let createdId: string | null = null;
    try {
      const created = await create.mutateAsync({ name: trimmedName, goal_statement: "Imported project" });
      createdId = created.id;
      const warnings = await api.connectRepository({ project_id: created.id, path: trimmedPath });
      for (const warning of warnings) showToast.warning(warning);
      useProjectStore.getState().setProject(created.id, created.name || trimmedName);
      const scan = await api.startScan(created.id);
      useProjectStore.getState().setPendingImport({ projectId: created.id, scanId: scan.scan_id });
      useUiStore.getState().setActivePanel("project-import");
      // The import wizard takes the focus once its first step shows; the dialog's opener does not.
      handedOff.current = true;
      close();
      showToast.success(`Project "${created.name || trimmedName}" created — scanning repository`);
    } catch (failure) {
      if (createdId) await cleanUp(createdId, name, "Import failed and cleanup did not complete — delete");
      showToast.error(failureText(failure, "Import failed"));
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };

  const sandbox = async () => {
    const trimmedName = name.trim();
    const trimmedPath = path.trim();
    if (!trimmedName) return;
    let createdId: string | null = null;
    try {
      const created = await create.mutateAsync({ name: trimmedName, goal_statement: "Sandbox project" });
      createdId = created.id;
      const warnings = trimmedPath ? await api.connectRepository({ project_id: created.id, path: trimmedPath }) : [];
      for (const warning of warnings) showToast.warning(warning);
      useProjectStore.getState().setProject(created.id, created.name || trimmedName);
      useUiStore.getState().setActivePanel("dashboard");
      close();
      showToast.success(`Project "${trimmedName}" created`);
    } catch (failure) {
      if (createdId) await cleanUp(createdId, name, "Creation failed and cleanup did not complete — delete");
      showToast.error(failureText(failure, "Creation failed"));
    }
  };

  const guided = () => {
    const trimmedName = name.trim();
    if (!trimmedName) return;
    startGuidedProject(trimmedName);
    useUiStore.getState().setActivePanel("novicoder");
    close();
  };

  const back = (
    <button
      type="button"
      className="flex w-fit items-center gap-1 text-sm text-muted-foreground hover:text-foreground"
      onClick={() => {
        setStep("choose");
        setName("");
        setPath("");
      }}
    >
      <ArrowLeft className="h-4 w-4" aria-hidden />
      Back
    </button>
  );

  const pathRow = (
    <div className="flex gap-2">
      <Input id="new-project-path" placeholder="/path/to/your/project" value={path} onChange={(e) => setPath(e.target.value)} />
      <FolderBrowseButton
        disabled={creating}
        onPick={browse}
        onError={() => showToast.error("Failed to open folder picker")}
      />
    </div>
  );

  return (
    <Dialog open={open} onOpenChange={(next) => (next ? onOpenChange(true) : close())}>
      <DialogContent
        aria-describedby={undefined}
        onCloseAutoFocus={(event) => {
          if (!handedOff.current) return;
          handedOff.current = false;
          event.preventDefault();
        }}
      >
        <DialogHeader>
          <DialogTitle>{TITLES[step]}</DialogTitle>
        </DialogHeader>
        {step === "choose" && (
          <div className="flex flex-col gap-3">
            <p className="text-sm text-muted-foreground">How would you like to get started?</p>
            <ChoiceButton
              icon={<Download className="h-5 w-5" aria-hidden />}
              title="Import Existing Project"
              description="Connect a repo and import your codebase"
              onClick={() => setStep("import")}
            />
            <ChoiceButton
              icon={<Sparkles className="h-5 w-5" aria-hidden />}
              title="Start New Project"
              description="Create from scratch — sandbox or guided wizard"
              onClick={() => setStep("new")}
            />
          </div>
        )}
        {step === "import" && (
          <form className="flex flex-col gap-3" onSubmit={(event) => event.preventDefault()}>
            {back}
            <Label htmlFor="new-project-path">Repository Path</Label>
            {pathRow}
            <Label htmlFor="new-project-name">
              Project Name <span className="text-xs font-normal text-muted-foreground">(auto-filled from repo)</span>
            </Label>
            <Input id="new-project-name" placeholder="my-project" value={name} onChange={(e) => setName(e.target.value)} />
            <Button
              type="button"
              className="w-full"
              disabled={busy || !name.trim() || !path.trim()}
              title={busy ? "Importing…" : !path.trim() ? "Choose the repository's folder first." : !name.trim() ? "Give the project a name first." : undefined}
              onClick={() => void importAndScan()}
            >
              {busy ? (
                <>
                  <Loader2 className="h-4 w-4 animate-spin" aria-hidden />
                  Importing…
                </>
              ) : (
                "Import & Scan"
              )}
            </Button>
          </form>
        )}
        {step === "new" && (
          <form className="flex flex-col gap-3" onSubmit={(event) => event.preventDefault()}>
            {back}
            <Label htmlFor="new-project-name">Project Name</Label>
            <Input id="new-project-name" ref={nameField} placeholder="My New Project" value={name} onChange={(e) => setName(e.target.value)} />
            <Label htmlFor="new-project-path">
              Repository Path <span className="text-xs font-normal text-muted-foreground">(optional)</span>
            </Label>
            {pathRow}
            <p className="text-sm text-muted-foreground">Choose your starting experience</p>
            <div className="grid grid-cols-2 gap-3">
              <ChoiceButton
                icon={<Box className="h-5 w-5" aria-hidden />}
                title="Sandbox"
                description="No guide; link a repository now or later."
                disabled={!name.trim() || creating}
                onClick={() => void sandbox()}
              />
              <ChoiceButton
                icon={<Wand2 className="h-5 w-5" aria-hidden />}
                title="Novi Coder"
                description="Guided setup with AI assistance"
                disabled={!name.trim() || creating}
                onClick={guided}
              />
            </div>
          </form>
        )}
      </DialogContent>
    </Dialog>
  );
}
