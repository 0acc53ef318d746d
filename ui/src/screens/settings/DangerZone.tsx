// The settings page's Danger Zone: the deletion of the project, asked for once more in a dialog
// that stays until the deletion has answered; a deleted project is unselected and the projects
// page shown.

import { useState } from "react";
import { useMutation, useQueryClient } from "@tanstack/react-query";
import { Trash2 } from "lucide-react";
import { failureText } from "../../client/logger";
import { useProjectStore, useUiStore } from "../../stores/stores";
import { Card, CardContent, CardHeader, CardTitle } from "../../widgets/basics";
import { Button, buttonVariants } from "../../widgets/button";
import {
  AlertDialog,
  AlertDialogCancel,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
} from "../../widgets/overlays";
import { showToast } from "../../widgets/toast";
import { mutations } from "./mutations";

export function DangerZone({ projectId }: { projectId: string }) {
  const projectName = useProjectStore((s) => s.projectName);
  const clearProject = useProjectStore((s) => s.clearProject);
  const setActivePanel = useUiStore((s) => s.setActivePanel);
  const qc = useQueryClient();
  const deleteProject = useMutation(mutations(qc).deleteProject);
  const [deleteOpen, setDeleteOpen] = useState(false);

  const confirmDelete = async () => {
    try {
      await deleteProject.mutateAsync(projectId);
      setDeleteOpen(false);
      clearProject();
      setActivePanel("projects");
      showToast.success("Project deleted");
    } catch (failure) {
      showToast.error(failureText(failure, "Delete failed"));
    }
  };

  return (
    <>
      <Card className="border-destructive">
        <CardHeader>
          <CardTitle className="text-destructive">Danger Zone</CardTitle>
        </CardHeader>
        <CardContent className="flex items-center gap-4 text-sm">
          <div className="flex-1">
            <p className="font-medium">Delete this project</p>
            <p className="text-xs text-muted-foreground">
              Permanently removes the project and all associated data including context nodes, phases, tasks, hooks, and import history.
            </p>
          </div>
          <Button variant="destructive" onClick={() => setDeleteOpen(true)}>
            <Trash2 className="h-4 w-4" /> Delete Project
          </Button>
        </CardContent>
      </Card>

      <AlertDialog open={deleteOpen} onOpenChange={(open) => !deleteProject.isPending && setDeleteOpen(open)}>
        <AlertDialogContent>
          <AlertDialogHeader>
            <AlertDialogTitle>Delete {projectName || "this project"}?</AlertDialogTitle>
            <AlertDialogDescription>
              This will permanently delete the project and all of its data: context nodes, file mappings, phases, tasks, decision logs,
              hooks, and import history. This action cannot be undone.
            </AlertDialogDescription>
          </AlertDialogHeader>
          <AlertDialogFooter>
            <AlertDialogCancel disabled={deleteProject.isPending}>Cancel</AlertDialogCancel>
            <button
              type="button"
              className={buttonVariants({ variant: "destructive" })}
              disabled={deleteProject.isPending}
              onClick={() => void confirmDelete()}
            >
              {deleteProject.isPending ? "Deleting..." : "Delete Project"}
            </button>
          </AlertDialogFooter>
        </AlertDialogContent>
      </AlertDialog>
    </>
  );
}
