// The hook sheet's state: the form of a hook and the sheet that edits it, changed only through
// its reducer.

import type { Hook } from "../../client/records";
import type { GuidedChoices } from "./HookGuidedBuilder";

export interface HookForm {
  name: string;
  trigger_event: string;
  action: string;
  priority: number;
  tool_filter: string;
  drift_threshold: string;
  fail_mode: string;
}

const EMPTY_FORM: HookForm = {
  name: "",
  trigger_event: "session_start",
  action: "",
  priority: 0,
  tool_filter: "",
  drift_threshold: "medium",
  fail_mode: "open",
};

export function formOfHook(hook: Hook): HookForm {
  return {
    name: hook.name,
    trigger_event: hook.trigger_event,
    action: hook.action,
    priority: hook.priority,
    tool_filter: hook.tool_filter ?? "",
    drift_threshold: hook.drift_threshold || "medium",
    fail_mode: hook.fail_mode || "open",
  };
}

// The hook sheet: whether it is open, its builder mode, the hook being edited (none when
// creating), the form, the copilot pane and the guided builder's current choices (which the
// copilot sees over the form). The form and the edited hook outlive a close without saving, until
// "Add Hook" or another edit replaces them; the copilot and the builder's choices do not.
export interface SheetState {
  open: boolean;
  mode: "guided" | "free-form";
  editing: Hook | null;
  form: HookForm;
  copilot: boolean;
  builderChoices: GuidedChoices | null;
}

export type SheetAction =
  | { type: "add" }
  | { type: "edit"; hook: Hook }
  | { type: "reopen" }
  | { type: "close" }
  | { type: "saved" }
  | { type: "form"; change: Partial<HookForm> }
  | { type: "mode"; mode: SheetState["mode"] }
  | { type: "toggle-copilot" }
  | { type: "builder-choices"; choices: GuidedChoices };

export const CLOSED_SHEET: SheetState = {
  open: false,
  mode: "guided",
  editing: null,
  form: EMPTY_FORM,
  copilot: false,
  builderChoices: null,
};

export function sheetReducer(state: SheetState, action: SheetAction): SheetState {
  switch (action.type) {
    case "add":
      return { ...state, open: true, mode: "guided", editing: null, form: EMPTY_FORM };
    case "edit":
      return { ...state, open: true, mode: "free-form", editing: action.hook, form: formOfHook(action.hook) };
    case "reopen":
      return { ...state, open: true };
    case "close":
      return { ...state, open: false, copilot: false, builderChoices: null };
    case "saved":
      return { ...state, open: false, copilot: false, builderChoices: null, editing: null };
    case "form":
      return { ...state, form: { ...state.form, ...action.change } };
    case "mode":
      return { ...state, mode: action.mode };
    case "toggle-copilot":
      return { ...state, copilot: !state.copilot };
    case "builder-choices":
      return { ...state, builderChoices: action.choices };
  }
}
