// The sheet a hook is created or edited in: for a new hook the guided builder (with an optional
// name) or the free-form fields, for an existing one the free-form fields; the copilot beside it
// sees the form, with the builder's current choices over it.

import type { Dispatch } from "react";
import { Input, Label } from "../../widgets/basics";
import { cn } from "../../widgets/cn";
import { FormCopilotPanel } from "../../widgets/copilot/FormCopilotPanel";
import { Sheet } from "../../widgets/overlays";
import { FreeFormFields } from "./FreeFormFields";
import { HookGuidedBuilder, type GuidedChoices, type GuidedHook } from "./HookGuidedBuilder";
import type { HookForm, SheetAction, SheetState } from "./sheetState";

export function HookSheet({
  sheet,
  dispatch,
  projectId,
  projectAgent,
  creating,
  saving,
  onChoices,
  submitGuided,
  submitFreeForm,
}: {
  sheet: SheetState;
  dispatch: Dispatch<SheetAction>;
  projectId: string;
  projectAgent: string | null;
  creating: boolean;
  saving: boolean;
  onChoices: (choices: GuidedChoices) => void;
  submitGuided: (hook: GuidedHook) => Promise<void>;
  submitFreeForm: () => Promise<void>;
}) {
  const { form, mode, editing } = sheet;
  const setForm = (change: Partial<HookForm>) => dispatch({ type: "form", change });
  const setMode = (value: SheetState["mode"]) => dispatch({ type: "mode", mode: value });
  const closeSheet = () => dispatch({ type: "close" });

  const copilotState =
    mode === "guided" && !editing && sheet.builderChoices ? { ...form, ...sheet.builderChoices } : { ...form };

  return (
    <Sheet
      open={sheet.open}
      onOpenChange={(open) => dispatch({ type: open ? "reopen" : "close" })}
      onClose={closeSheet}
      title={editing ? "Edit Hook" : "New Hook"}
      copilot={{
        open: sheet.copilot,
        onToggle: () => dispatch({ type: "toggle-copilot" }),
        pane: <FormCopilotPanel key={editing?.id ?? "new"} context="hook" formState={copilotState} />,
      }}
    >
      <div className="flex flex-col gap-4">
        {!editing && (
          <div role="tablist" aria-label="Hook builder mode" className="flex gap-1 rounded-md bg-muted p-1">
            {(["guided", "free-form"] as const).map((value) => (
              <button
                key={value}
                type="button"
                role="tab"
                aria-selected={mode === value}
                onClick={() => setMode(value)}
                className={cn("flex-1 rounded px-3 py-1 text-sm", mode === value && "bg-background shadow")}
              >
                {value === "guided" ? "Guided" : "Free-form"}
              </button>
            ))}
          </div>
        )}
        {mode === "guided" && !editing ? (
          <>
            <div className="flex flex-col gap-1">
              <Label htmlFor="hook-guided-name">Name (optional — auto-suggested otherwise)</Label>
              <Input
                id="hook-guided-name"
                placeholder="e.g. Guard production edits"
                value={form.name}
                onChange={(event) => setForm({ name: event.target.value })}
              />
            </div>
            <HookGuidedBuilder
              projectId={projectId}
              projectAgent={projectAgent}
              creating={creating}
              onSubmit={(hook) => void submitGuided(hook)}
              onFreeForm={() => setMode("free-form")}
              onChoices={onChoices}
            />
          </>
        ) : (
          <FreeFormFields
            form={form}
            setForm={setForm}
            projectAgent={projectAgent}
            editing={editing !== null}
            busy={saving}
            onSubmit={() => void submitFreeForm()}
          />
        )}
      </div>
    </Sheet>
  );
}
