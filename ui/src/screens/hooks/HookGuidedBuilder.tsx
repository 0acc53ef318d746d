// The guided hook builder: what to gate (a recipe), what action to run, and how strict the hook
// is; then it hands a complete hook to the sheet. Its state lives only while it is shown.

import { useEffect, useState } from "react";
import { cn } from "../../widgets/cn";
import { useQuery } from "@tanstack/react-query";
import { previewHookInstall } from "./api";
import { ActionStep, type ActionChoice } from "./ActionStep";
import { GateStep } from "./GateStep";
import { HOOK_GATES, INJECT_TRIGGERS, fileInjects, injectAction, injectAgent } from "./recipes";
import { StrictnessStep } from "./StrictnessStep";

export interface GuidedChoices {
  trigger_event: string;
  action: string;
  tool_filter: string;
  drift_threshold: string;
  fail_mode: string;
}

export interface GuidedHook extends GuidedChoices {
  suggestedName: string;
}

export interface HookGuidedBuilderProps {
  projectId: string;
  projectAgent: string | null;
  creating: boolean;
  onSubmit: (hook: GuidedHook) => void;
  onFreeForm: () => void;
  onChoices: (choices: GuidedChoices) => void;
}

export function HookGuidedBuilder({ projectId, projectAgent, creating, onSubmit, onFreeForm, onChoices }: HookGuidedBuilderProps) {
  const [step, setStep] = useState(1);
  const [gateId, setGateId] = useState<string | null>(null);
  const [toolFilter, setToolFilter] = useState("");
  const [actionChoice, setActionChoice] = useState<ActionChoice>("none");
  const [scriptPath, setScriptPath] = useState("");
  const [shellCommand, setShellCommand] = useState("");
  const [drift, setDrift] = useState("medium");
  const [failMode, setFailMode] = useState("open");

  const gate = HOOK_GATES.find((entry) => entry.id === gateId) ?? null;
  const trigger = gate?.trigger ?? "";
  const injectOffered = INJECT_TRIGGERS.includes(trigger);
  // The agent's hook file as it stands: when its install already runs the context injection,
  // a second entry would hand the agent the whole context twice.
  const agent = injectAgent(projectAgent);
  const agentFile = useQuery({
    queryKey: ["hookInstallPreview", projectId, agent],
    queryFn: () => previewHookInstall({ project_id: projectId, agent_id: agent }) as Promise<{ merged_content?: string }>,
    enabled: injectOffered,
    staleTime: 0,
  });
  const alreadyInjected = injectOffered && fileInjects(agentFile.data?.merged_content, projectId);
  const action =
    actionChoice === "inject" && injectOffered && !alreadyInjected
      ? injectAction(projectId, projectAgent)
      : actionChoice === "script"
        ? scriptPath.trim()
        : actionChoice === "shell"
          ? shellCommand.trim()
          : "";

  useEffect(() => {
    onChoices({ trigger_event: trigger, action, tool_filter: toolFilter, drift_threshold: drift, fail_mode: failMode });
  }, [trigger, action, toolFilter, drift, failMode, onChoices]);

  const chooseGate = (id: string) => {
    const chosen = HOOK_GATES.find((entry) => entry.id === id);
    if (!chosen) return;
    setGateId(id);
    if (chosen.trigger === null) {
      onFreeForm();
      return;
    }
    setToolFilter(chosen.defaultFilter);
    setActionChoice(INJECT_TRIGGERS.includes(chosen.trigger) ? "inject" : "none");
    setStep(2);
  };

  const patternMissing = Boolean(gate?.pattern) && toolFilter.trim() === "";
  const actionReady =
    (actionChoice === "inject" && injectOffered && !alreadyInjected) ||
    (actionChoice === "script" && scriptPath.trim() !== "") ||
    (actionChoice === "shell" && shellCommand.trim() !== "");

  return (
    <div className="flex flex-col gap-4">
      <div>
        <div className="flex gap-1">
          {[1, 2, 3].map((n) => (
            <div key={n} className={cn("h-1.5 flex-1 rounded-full", n <= step ? "bg-primary" : "bg-muted")} />
          ))}
        </div>
        <p className="mt-1 text-xs text-muted-foreground">Step {step} of 3</p>
      </div>

      {step === 1 && (
        <GateStep
          gate={gate}
          gateId={gateId}
          toolFilter={toolFilter}
          setToolFilter={setToolFilter}
          patternMissing={patternMissing}
          chooseGate={chooseGate}
          onNext={() => setStep(2)}
        />
      )}

      {step === 2 && (
        <ActionStep
          projectId={projectId}
          projectAgent={projectAgent}
          injectOffered={injectOffered}
          alreadyInjected={alreadyInjected}
          actionChoice={actionChoice}
          setActionChoice={setActionChoice}
          scriptPath={scriptPath}
          setScriptPath={setScriptPath}
          shellCommand={shellCommand}
          setShellCommand={setShellCommand}
          actionReady={actionReady}
          onBack={() => setStep(1)}
          onNext={() => setStep(3)}
        />
      )}

      {step === 3 && (
        <StrictnessStep
          drift={drift}
          setDrift={setDrift}
          failMode={failMode}
          setFailMode={setFailMode}
          trigger={trigger}
          action={action}
          creating={creating}
          onBack={() => setStep(2)}
          onCreate={() =>
            onSubmit({
              trigger_event: trigger,
              action,
              tool_filter: toolFilter,
              drift_threshold: drift,
              fail_mode: failMode,
              suggestedName: gate?.suggestedName ?? "",
            })
          }
        />
      )}
    </div>
  );
}
