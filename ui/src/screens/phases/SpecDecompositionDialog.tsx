// The phase generation dialog: the language model proposes phases and tasks from the
// architecture document and the chosen ones are created.
// (Placeholder; the streamed-helpers work fills it in.)
export interface SpecDecompositionDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  // The project record: id, tech_stack, constraints.
  project: Record<string, unknown>;
  // The loaded phases: id, name, description, position.
  existingPhases: Record<string, unknown>[];
}

export function SpecDecompositionDialog(props: SpecDecompositionDialogProps) {
  void props;
  return null;
}
