// The task editor: a side sheet in which a task is created, its texts edited or the task deleted,
// with a Reports tab listing the completion certificates agents filed for it. The tickets board
// owns the form and performs every write; the sheet only shows and forwards.

import { useEffect, useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { Trash2 } from "lucide-react";
import { queries } from "./api";
import { Badge, Card, Input, Label, Textarea } from "../../widgets/basics";
import { Button } from "../../widgets/button";
import {
  AlertDialog,
  AlertDialogCancel,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
  Sheet,
} from "../../widgets/overlays";
import { Tabs, TabsContent, TabsList, TabsTrigger } from "../../widgets/selection";
import { formatDateTime } from "../../widgets/format";
import { FormCopilotPanel } from "../../widgets/copilot/FormCopilotPanel";
import type { TaskForm } from "./ticketLogic";
import type { Task } from "../../client/records";
import type { TaskReport } from "./records";

export interface TaskEditorSheetProps {
  open: boolean;
  task: Task | null;
  form: TaskForm;
  setField: (name: keyof TaskForm, value: string) => void;
  onClose: () => void;
  onCreate: () => void;
  onSave: () => void;
  onDelete?: () => void;
  deleting: boolean;
}

const FIELDS: { name: keyof TaskForm; label: string; rows?: number }[] = [
  { name: "name", label: "Name" },
  { name: "spec", label: "Spec", rows: 3 },
  { name: "constraints", label: "Constraints", rows: 2 },
  { name: "acceptance_criteria", label: "Acceptance Criteria", rows: 2 },
];

export function TaskEditorSheet({ open, task, form, setField, onClose, onCreate, onSave, onDelete, deleting }: TaskEditorSheetProps) {
  const [copilotOpen, setCopilotOpen] = useState(false);
  const [confirming, setConfirming] = useState(false);
  // However the sheet closes (also by a successful write), the copilot starts off next time.
  useEffect(() => {
    if (!open) {
      setCopilotOpen(false);
      setConfirming(false);
    }
  }, [open]);
  const close = () => {
    setCopilotOpen(false);
    setConfirming(false);
    onClose();
  };
  return (
    <Sheet
      open={open}
      onOpenChange={(next) => !next && close()}
      title={task ? "Edit Task" : "New Task"}
      onClose={close}
      copilot={{
        open: copilotOpen,
        onToggle: () => setCopilotOpen((value) => !value),
        pane: <FormCopilotPanel key={task?.id ?? "new"} context="task" formState={{ ...form }} />,
      }}
    >
      <Tabs defaultValue="spec">
        <TabsList>
          <TabsTrigger value="spec">Spec</TabsTrigger>
          <TabsTrigger value="reports" disabled={!task}>
            Reports
          </TabsTrigger>
        </TabsList>
        <TabsContent value="spec" className="mt-4 flex flex-col gap-3">
          {FIELDS.map(({ name, label, rows }) => {
            const id = `task-field-${name}`;
            return (
              <div key={name} className="flex flex-col gap-1.5">
                <Label htmlFor={id}>{label}</Label>
                {rows ? (
                  <Textarea id={id} rows={rows} value={form[name]} onChange={(event) => setField(name, event.target.value)} />
                ) : (
                  <Input id={id} value={form[name]} onChange={(event) => setField(name, event.target.value)} />
                )}
              </div>
            );
          })}
          <Button className="w-full" onClick={task ? onSave : onCreate}>
            {task ? "Save Changes" : "Create Task"}
          </Button>
          {task && onDelete && (
            <Button variant="destructive" className="w-full" disabled={deleting} onClick={() => setConfirming(true)}>
              <Trash2 className="h-4 w-4" aria-hidden />
              Delete ticket
            </Button>
          )}
        </TabsContent>
        <TabsContent value="reports" className="mt-4">
          {task && <TaskReportsView taskId={task.id} />}
        </TabsContent>
      </Tabs>
      <AlertDialog open={confirming} onOpenChange={setConfirming}>
        <AlertDialogContent>
          <AlertDialogHeader>
            <AlertDialogTitle>Delete this ticket?</AlertDialogTitle>
            <AlertDialogDescription>This action cannot be undone.</AlertDialogDescription>
          </AlertDialogHeader>
          <AlertDialogFooter>
            <AlertDialogCancel>Cancel</AlertDialogCancel>
            <Button variant="destructive" disabled={deleting} onClick={() => onDelete?.()}>
              {deleting ? "Deleting..." : "Delete"}
            </Button>
          </AlertDialogFooter>
        </AlertDialogContent>
      </AlertDialog>
    </Sheet>
  );
}

export function answerVariant(answer: string): "default" | "destructive" | "secondary" {
  if (answer === "YES") return "default";
  if (answer === "NO") return "destructive";
  return "secondary";
}

type ReportSection = "definitions" | "premises" | "analysis" | "edge_cases" | "counterexample" | "formal_conclusion" | "answer";

const REPORT_SECTIONS: { key: ReportSection; title: string; optional?: boolean }[] = [
  { key: "definitions", title: "Definitions" },
  { key: "premises", title: "Premises" },
  { key: "analysis", title: "Analysis" },
  { key: "edge_cases", title: "Edge Cases", optional: true },
  { key: "counterexample", title: "Counterexample" },
  { key: "formal_conclusion", title: "Formal Conclusion" },
  { key: "answer", title: "Answer" },
];

// The sections a report shows: "Edge Cases" only when it holds more than blanks.
export function reportSections(report: TaskReport): { title: string; body: string }[] {
  return REPORT_SECTIONS.filter(({ key, optional }) => !optional || (report[key] ?? "").trim() !== "").map(({ key, title }) => ({
    title,
    body: report[key] ?? "",
  }));
}

export function TaskReportsView({ taskId }: { taskId: string }) {
  const reportsQuery = useQuery(queries.taskReports(taskId));
  if (reportsQuery.isLoading) return <p className="text-sm text-muted-foreground">Loading reports...</p>;
  if (reportsQuery.isError) return <p className="text-sm text-destructive">Failed to load reports.</p>;
  const reports = reportsQuery.data?.reports ?? [];
  if (reports.length === 0) {
    return (
      <p className="text-sm text-muted-foreground">
        No reports yet. Reports are generated when this card moves to Review (if reporting is enabled).
      </p>
    );
  }
  return (
    <div className="flex flex-col gap-3">
      {reports.map((report) => (
        <Card key={report.id} className="p-4" aria-label={`Report ${formatDateTime(report.created_at)}`}>
          <div className="mb-2 flex items-center justify-between">
            <span className="text-xs text-muted-foreground">{formatDateTime(report.created_at)}</span>
            <Badge variant={answerVariant(report.answer)}>{report.answer}</Badge>
          </div>
          <div className="flex flex-col gap-2">
            {reportSections(report).map((section) => (
              <section key={section.title}>
                <h5 className="text-xs font-semibold uppercase tracking-wide text-muted-foreground">{section.title}</h5>
                <p className="whitespace-pre-wrap text-sm">{section.body}</p>
              </section>
            ))}
          </div>
        </Card>
      ))}
    </div>
  );
}
