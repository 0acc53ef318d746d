// New Project
export function NewProjectDialog({ open, onOpenChange }: { open: boolean; onOpenChange: (open: boolean) => void }) {
  void onOpenChange;
  return open ? null : null;
}
