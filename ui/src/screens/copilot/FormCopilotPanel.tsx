// The form copilot: a small streamed chat beside a record form in a side sheet.
// (Placeholder; the streamed-helpers work fills it in.)
export interface FormCopilotPanelProps {
  // The kind of record: "task", "decision", "hook" or "context_node".
  context: string;
  // The host form's current fields.
  formState: Record<string, unknown>;
}

export function FormCopilotPanel({ context, formState }: FormCopilotPanelProps) {
  void formState;
  return <p className="p-4 text-sm text-muted-foreground">{context.replace(/_/g, " ")}</p>;
}
