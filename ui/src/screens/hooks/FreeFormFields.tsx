// The free-form hook form: every field of a hook record, the agent's guidance for the chosen
// trigger, and a refusal to save a legacy trigger until another is chosen.

import { AlertTriangle, ExternalLink, Info } from "lucide-react";
import { openExternal } from "../../client/api";
import { Input, Label, Textarea } from "../../widgets/basics";
import { Button } from "../../widgets/button";
import { CompactSelect } from "../../widgets/compactSelect";
import type { HookForm } from "./sheetState";
import { CANONICAL_TRIGGER_EVENTS, DRIFT_CHOICES, FAIL_MODE_CHOICES, guidanceFor, isCanonicalTrigger } from "./recipes";

export function FreeFormFields({
  form,
  setForm,
  projectAgent,
  editing,
  busy,
  onSubmit,
}: {
  form: HookForm;
  setForm: (change: Partial<HookForm>) => void;
  projectAgent: string | null;
  editing: boolean;
  busy: boolean;
  onSubmit: () => void;
}) {
  const legacy = !isCanonicalTrigger(form.trigger_event);
  const guidance = legacy ? undefined : guidanceFor(projectAgent, form.trigger_event);
  const triggerOptions = CANONICAL_TRIGGER_EVENTS.map((event) => ({ value: event, label: event }));
  return (
    <form
      className="flex flex-col gap-3"
      onSubmit={(event) => {
        event.preventDefault();
        onSubmit();
      }}
    >
      <div className="flex flex-col gap-1">
        <Label htmlFor="hook-name">Name</Label>
        <Input id="hook-name" value={form.name} onChange={(event) => setForm({ name: event.target.value })} />
      </div>
      <div className="flex flex-col gap-1">
        <Label>Trigger Event</Label>
        <CompactSelect
          aria-label="Trigger Event"
          value={legacy ? "" : form.trigger_event}
          placeholder="Select a trigger event"
          options={triggerOptions}
          onChange={(value) => setForm({ trigger_event: value })}
          className="w-full"
        />
        {projectAgent && (
          <div className="flex flex-wrap gap-2 text-xs text-muted-foreground">
            {CANONICAL_TRIGGER_EVENTS.filter((event) => guidanceFor(projectAgent, event)).map((event) => (
              <span key={event} title={guidanceFor(projectAgent, event)?.bestPractice} className="flex items-center gap-0.5">
                <Info className="h-3 w-3" aria-hidden /> {event}
              </span>
            ))}
          </div>
        )}
        {legacy && (
          <div role="alert" className="flex items-start gap-2 rounded-md border border-amber-500/50 bg-amber-500/10 p-2 text-sm text-amber-700">
            <AlertTriangle className="mt-0.5 h-4 w-4 shrink-0" />
            <span>
              This hook uses a legacy trigger event (<code className="font-mono">{form.trigger_event}</code>) that is no longer
              supported. Please select a valid event.
            </span>
          </div>
        )}
      </div>
      {guidance && (
        <div className="rounded-md border bg-muted/40 p-2 text-sm">
          <p>{guidance.bestPractice}</p>
          {guidance.caveat && (
            <p className="mt-1 flex items-center gap-1 text-amber-700">
              <AlertTriangle className="h-3.5 w-3.5" /> {guidance.caveat}
            </p>
          )}
          <a
            href={guidance.docs}
            className="mt-1 inline-flex items-center gap-1 text-primary underline"
            onClick={(event) => {
              event.preventDefault();
              void openExternal(guidance.docs);
            }}
          >
            <ExternalLink className="h-3 w-3" /> Docs
          </a>
        </div>
      )}
      <div className="flex flex-col gap-1">
        <Label htmlFor="hook-action">Action</Label>
        <Textarea id="hook-action" rows={3} value={form.action} onChange={(event) => setForm({ action: event.target.value })} />
      </div>
      <div className="flex flex-col gap-1">
        <Label htmlFor="hook-filter">Tool Filter</Label>
        <Input
          id="hook-filter"
          placeholder="e.g. file_write, shell_exec"
          value={form.tool_filter}
          onChange={(event) => setForm({ tool_filter: event.target.value })}
        />
      </div>
      <div className="grid grid-cols-3 gap-2">
        <div className="flex flex-col gap-1">
          <Label htmlFor="hook-priority">Priority</Label>
          <Input
            id="hook-priority"
            type="number"
            value={String(form.priority)}
            onChange={(event) => {
              const parsed = Number.parseInt(event.target.value, 10);
              setForm({ priority: Number.isNaN(parsed) ? 0 : parsed });
            }}
          />
        </div>
        <div className="flex flex-col gap-1">
          <Label>Drift Threshold</Label>
          <CompactSelect
            aria-label="Drift Threshold"
            value={form.drift_threshold}
            options={DRIFT_CHOICES.map((choice) => ({ value: choice.value, label: choice.label }))}
            onChange={(value) => setForm({ drift_threshold: value })}
          />
        </div>
        <div className="flex flex-col gap-1">
          <Label>Fail Mode</Label>
          <CompactSelect
            aria-label="Fail Mode"
            value={form.fail_mode}
            options={FAIL_MODE_CHOICES.map((choice) => ({ value: choice.value, label: choice.label }))}
            onChange={(value) => setForm({ fail_mode: value })}
          />
        </div>
      </div>
      <Button
        type="submit"
        className="w-full"
        disabled={legacy || busy}
        title={legacy ? "Choose one of the trigger events above first: the legacy one cannot be saved." : busy ? "Saving…" : undefined}
      >
        {editing ? "Save Changes" : "Create Hook"}
      </Button>
    </form>
  );
}
