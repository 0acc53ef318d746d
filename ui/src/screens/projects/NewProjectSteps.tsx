// The New Project dialog's steps: the choice between importing and starting anew, the import of
// an existing repository, and the start of a new project as a sandbox or with the guided flow.

import type { ReactNode, RefObject } from "react";
import { ArrowLeft, Box, Download, Loader2, Sparkles, Wand2 } from "lucide-react";
import { Button } from "../../widgets/button";
import { Input, Label } from "../../widgets/basics";
import { FolderBrowseButton } from "../../widgets/folderPicker";
import { showToast } from "../../widgets/toast";

function ChoiceButton({
  icon,
  title,
  description,
  onClick,
  disabled,
}: {
  icon: ReactNode;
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

export function BackButton({ onBack }: { onBack: () => void }) {
  return (
    <button
      type="button"
      className="flex w-fit items-center gap-1 text-sm text-muted-foreground hover:text-foreground"
      onClick={onBack}
    >
      <ArrowLeft className="h-4 w-4" aria-hidden />
      Back
    </button>
  );
}

export function PathRow({ path, setPath, creating, onPick }: { path: string; setPath: (path: string) => void; creating: boolean; onPick: (picked: string) => void }) {
  return (
    <div className="flex gap-2">
      <Input id="new-project-path" placeholder="/path/to/your/project" value={path} onChange={(e) => setPath(e.target.value)} />
      <FolderBrowseButton
        disabled={creating}
        onPick={onPick}
        onError={() => showToast.error("Failed to open folder picker")}
      />
    </div>
  );
}

export function ChooseStep({ onChoose }: { onChoose: (step: "import" | "new") => void }) {
  return (
    <div className="flex flex-col gap-3">
      <p className="text-sm text-muted-foreground">How would you like to get started?</p>
      <ChoiceButton
        icon={<Download className="h-5 w-5" aria-hidden />}
        title="Import Existing Project"
        description="Connect a repo and import your codebase"
        onClick={() => onChoose("import")}
      />
      <ChoiceButton
        icon={<Sparkles className="h-5 w-5" aria-hidden />}
        title="Start New Project"
        description="Create from scratch — sandbox or guided wizard"
        onClick={() => onChoose("new")}
      />
    </div>
  );
}

export function ImportStep({
  back,
  pathRow,
  name,
  setName,
  busy,
  path,
  onImport,
}: {
  back: ReactNode;
  pathRow: ReactNode;
  name: string;
  setName: (name: string) => void;
  busy: boolean;
  path: string;
  onImport: () => void;
}) {
  return (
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
        onClick={onImport}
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
  );
}

export function NewStep({
  back,
  pathRow,
  nameField,
  name,
  setName,
  creating,
  onSandbox,
  onGuided,
}: {
  back: ReactNode;
  pathRow: ReactNode;
  nameField: RefObject<HTMLInputElement>;
  name: string;
  setName: (name: string) => void;
  creating: boolean;
  onSandbox: () => void;
  onGuided: () => void;
}) {
  return (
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
          onClick={onSandbox}
        />
        <ChoiceButton
          icon={<Wand2 className="h-5 w-5" aria-hidden />}
          title="Novi Coder"
          description="Guided setup with AI assistance"
          disabled={!name.trim() || creating}
          onClick={onGuided}
        />
      </div>
    </form>
  );
}
