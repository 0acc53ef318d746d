// The New Project dialog: import an existing repository (create, connect, select, scan, then the
// import wizard), start an empty sandbox project, or start the guided flow. A project created
// here arms the dashboard's agent-setup reminder. A create that fails part-way deletes what it
// made (warned when that fails too) and leaves the dialog open with its fields.

import { useEffect, useRef, useState } from "react";
import { useMutation, useQueryClient } from "@tanstack/react-query";import * as api from "../../client/endpoints";
import { failureText } from "../../client/logger";
import { mutations } from "./mutations";
import { keys } from "../../client/queries";
import { needsAgentSetupKey, removeLocal, writeLocal } from "../../stores/storageKeys";
import { startGuidedProject } from "../../stores/guidedProjectStart";
import { forgetDeletedProject, useProjectStore, useUiStore } from "../../stores/stores";
import { Dialog, DialogContent, DialogHeader, DialogTitle } from "../../widgets/overlays";
import { showToast } from "../../widgets/toast";
import { BackButton, ChooseStep, ImportStep, NewStep, PathRow } from "./NewProjectSteps";

type Step = "choose" | "import" | "new";

const TITLES: Record<Step, string> = { choose: "New Project", import: "Import Existing Project", new: "Start New Project" };

// The last non-empty piece of a path, with backslashes read as "/" ("" when there is none).
export function nameFromPath(path: string): string {
  const pieces = path.replace(/\\/g, "/").split("/").filter((piece) => piece.length > 0);
  return pieces.length > 0 ? pieces[pieces.length - 1] : "";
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
    <BackButton
      onBack={() => {
        setStep("choose");
        setName("");
        setPath("");
      }}
    />
  );

  const pathRow = <PathRow path={path} setPath={setPath} creating={creating} onPick={browse} />;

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
        {step === "choose" && <ChooseStep onChoose={setStep} />}
        {step === "import" && <ImportStep back={back} pathRow={pathRow} name={name} setName={setName} busy={busy} path={path} onImport={() => void importAndScan()} />}
        {step === "new" && (
          <NewStep
            back={back}
            pathRow={pathRow}
            nameField={nameField}
            name={name}
            setName={setName}
            creating={creating}
            onSandbox={() => void sandbox()}
            onGuided={guided}
          />
        )}
      </DialogContent>
    </Dialog>
  );
}
