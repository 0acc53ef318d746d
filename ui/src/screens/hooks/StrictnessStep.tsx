// The guided hook builder's last step: how strict the hook is (its drift threshold and its fail
// mode), then the hook is created.

import { Shield } from "lucide-react";
import { Label } from "../../widgets/basics";
import { Button } from "../../widgets/button";
import { ChoiceCard } from "./ChoiceCard";
import { DRIFT_CHOICES, FAIL_MODE_CHOICES } from "./recipes";

export function StrictnessStep({
  drift,
  setDrift,
  failMode,
  setFailMode,
  trigger,
  action,
  creating,
  onBack,
  onCreate,
}: {
  drift: string;
  setDrift: (drift: string) => void;
  failMode: string;
  setFailMode: (mode: string) => void;
  trigger: string;
  action: string;
  creating: boolean;
  onBack: () => void;
  onCreate: () => void;
}) {
  return (
    <div className="flex flex-col gap-3">
      <h3 className="font-medium">How strict?</h3>
      <Label>Drift threshold</Label>
      <div className="grid grid-cols-3 gap-2">
        {DRIFT_CHOICES.map((choice) => (
          <ChoiceCard key={choice.value} chosen={drift === choice.value} onChoose={() => setDrift(choice.value)}>
            <div className="flex items-center gap-1 font-medium">
              <Shield className="h-3.5 w-3.5" /> {choice.label}
            </div>
            <p className="mt-1 text-xs text-muted-foreground">{choice.text}</p>
          </ChoiceCard>
        ))}
      </div>
      <Label>Fail mode</Label>
      <div className="grid grid-cols-2 gap-2">
        {FAIL_MODE_CHOICES.map((choice) => (
          <ChoiceCard key={choice.value} chosen={failMode === choice.value} onChoose={() => setFailMode(choice.value)}>
            <div className="font-medium">{choice.label}</div>
            <p className="mt-1 text-xs text-muted-foreground">{choice.text}</p>
          </ChoiceCard>
        ))}
      </div>
      <div className="flex justify-between">
        <Button variant="outline" onClick={onBack}>
          Back
        </Button>
        <Button
          disabled={creating || !trigger || action === ""}
          title={creating ? "Creating the hook…" : !trigger || action === "" ? "Choose a trigger and an action in the steps before." : undefined}
          onClick={onCreate}
        >
          Create Hook
        </Button>
      </div>
    </div>
  );
}
