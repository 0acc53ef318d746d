// The project's name on the settings page: shown with an edit button, edited in place, saved with
// Enter or the check button (an unchanged name only closes the field), left with Escape.

import { useState } from "react";
import { useMutation, useQueryClient } from "@tanstack/react-query";
import { Check, Pencil, X } from "lucide-react";
import { failureText } from "../../client/logger";
import { useProjectStore } from "../../stores/stores";
import { Input } from "../../widgets/basics";
import { Button } from "../../widgets/button";
import { showToast } from "../../widgets/toast";
import { mutations } from "./mutations";

export function NameField({ projectId }: { projectId: string }) {
  const qc = useQueryClient();
  const projectName = useProjectStore((s) => s.projectName);
  const setProjectName = useProjectStore((s) => s.setProjectName);
  const rename = useMutation(mutations(qc).updateProject);
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState("");

  const save = async () => {
    const name = draft.trim();
    if (!name) return;
    if (name === (projectName ?? "")) {
      setEditing(false);
      return;
    }
    try {
      await rename.mutateAsync({ id: projectId, body: { name } });
      setProjectName(name);
      setEditing(false);
      showToast.success("Project renamed");
    } catch (failure) {
      showToast.error(failureText(failure, "Rename failed"));
    }
  };

  if (!editing) {
    return (
      <div className="flex items-center gap-2">
        <span>{projectName || "—"}</span>
        <Button
          variant="ghost"
          size="icon"
          aria-label="Edit project name"
          onClick={() => {
            setDraft(projectName ?? "");
            setEditing(true);
          }}
        >
          <Pencil className="h-4 w-4" />
        </Button>
      </div>
    );
  }
  return (
    <div className="flex items-center gap-2">
      <Input
        aria-label="Project name"
        ref={(element) => element?.focus()}
        value={draft}
        onChange={(event) => setDraft(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === "Enter") void save();
          if (event.key === "Escape") setEditing(false);
        }}
      />
      <Button variant="ghost" size="icon" aria-label="Save project name" disabled={rename.isPending || draft.trim() === ""} onClick={() => void save()}>
        <Check className="h-4 w-4" />
      </Button>
      <Button variant="ghost" size="icon" aria-label="Cancel rename" disabled={rename.isPending} onClick={() => setEditing(false)}>
        <X className="h-4 w-4" />
      </Button>
    </div>
  );
}
