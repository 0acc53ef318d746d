// The guided hook builder: what to gate (a recipe), what action to run, and how strict the hook
// is; then it hands a complete hook to the sheet. Its state lives only while it is shown.

import { useEffect, useState, type KeyboardEvent, type ReactNode } from "react";
import { FileCode, Flag, Play, Plug, Shield, Terminal, Wand2, Zap } from "lucide-react";
import { Button } from "../../widgets/button";
import { Input, Label, Textarea } from "../../widgets/basics";
import { cn } from "../../widgets/cn";
import { useQuery } from "@tanstack/react-query";
import { previewHookInstall } from "./api";
import { DRIFT_CHOICES, FAIL_MODE_CHOICES, HOOK_GATES, INJECT_TRIGGERS, fileInjects, injectAction, injectAgent } from "./recipes";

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

type ActionChoice = "none" | "inject" | "script" | "shell";

const GATE_ICONS: Record<string, ReactNode> = {
  "all-edits": <FileCode className="h-4 w-4" />,
  "shell-pattern": <Terminal className="h-4 w-4" />,
  "mcp-tool": <Plug className="h-4 w-4" />,
  "end-of-turn": <Flag className="h-4 w-4" />,
  "session-start": <Play className="h-4 w-4" />,
  custom: <Wand2 className="h-4 w-4" />,
};

function ChoiceCard({
  chosen,
  onChoose,
  children,
}: {
  chosen: boolean;
  onChoose: () => void;
  children: ReactNode;
}) {
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      onChoose();
    }
  };
  return (
    <div
      role="button"
      tabIndex={0}
      aria-pressed={chosen}
      onClick={onChoose}
      onKeyDown={onKeyDown}
      className={cn(
        "cursor-pointer rounded-md border p-3 text-sm hover:bg-accent focus:outline-none focus:ring-2 focus:ring-ring",
        chosen && "border-primary bg-primary/5",
      )}
    >
      {children}
    </div>
  );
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
        <div className="flex flex-col gap-3">
          <h3 className="font-medium">What do you want to gate?</h3>
          <div className="grid gap-2" style={{ gridTemplateColumns: "repeat(auto-fill, minmax(240px, 1fr))" }}>
            {HOOK_GATES.map((entry) => (
              <ChoiceCard key={entry.id} chosen={entry.id === gateId} onChoose={() => chooseGate(entry.id)}>
                <div className="flex items-center gap-2 font-medium">
                  {GATE_ICONS[entry.id]} {entry.label}
                </div>
                <p className="mt-1 text-xs text-muted-foreground">{entry.hint}</p>
              </ChoiceCard>
            ))}
          </div>
          {gate?.pattern && (
            <div className="flex flex-col gap-1">
              <Label htmlFor="hook-gate-pattern">{gate.pattern.label}</Label>
              <Input
                id="hook-gate-pattern"
                placeholder={gate.pattern.placeholder}
                value={toolFilter}
                onChange={(event) => setToolFilter(event.target.value)}
              />
            </div>
          )}
          {gate && (
            <div className="flex justify-end">
              <Button disabled={patternMissing} title={patternMissing ? "Enter the pattern above first." : undefined} onClick={() => setStep(2)}>
                Next
              </Button>
            </div>
          )}
        </div>
      )}

      {step === 2 && (
        <div className="flex flex-col gap-3">
          <h3 className="font-medium">What action should it run?</h3>
          {injectOffered && (
            <ChoiceCard chosen={actionChoice === "inject"} onChoose={() => setActionChoice("inject")}>
              <div className="flex items-center gap-2 font-medium">
                <Zap className="h-4 w-4" /> Inject context from Quorvane
              </div>
              <p className="mt-1 text-xs text-muted-foreground">
                Calls the bundled quorvane-hook binary so the agent receives this project's spec, context, and constraints.
              </p>
              {actionChoice === "inject" && !alreadyInjected && (
                <pre className="mt-2 overflow-x-auto rounded bg-muted p-2 font-mono text-xs">{injectAction(projectId, projectAgent)}</pre>
              )}
              {alreadyInjected && (
                <p role="status" className="mt-2 rounded bg-muted p-2 text-xs">
                  The agent install already injects this project&apos;s context at session start. A second entry would give the
                  agent the whole context twice, so none is added.
                </p>
              )}
            </ChoiceCard>
          )}
          <ChoiceCard chosen={actionChoice === "script"} onChoose={() => setActionChoice("script")}>
            <div className="flex items-center gap-2 font-medium">
              <FileCode className="h-4 w-4" /> Run a script
            </div>
            <p className="mt-1 text-xs text-muted-foreground">Absolute path to a script the hook will execute.</p>
            {actionChoice === "script" && (
              <Input
                className="mt-2"
                aria-label="Script path"
                placeholder="C:\Users\me\hooks\guard.ps1"
                value={scriptPath}
                onClick={(event) => event.stopPropagation()}
                onKeyDown={(event) => event.stopPropagation()}
                onChange={(event) => setScriptPath(event.target.value)}
              />
            )}
          </ChoiceCard>
          <ChoiceCard chosen={actionChoice === "shell"} onChoose={() => setActionChoice("shell")}>
            <div className="flex items-center gap-2 font-medium">
              <Terminal className="h-4 w-4" /> Run a shell command
            </div>
            <p className="mt-1 text-xs text-muted-foreground">Free-form one-liner. Stdout becomes additional context.</p>
            {actionChoice === "shell" && (
              <Textarea
                className="mt-2"
                rows={2}
                aria-label="Shell command"
                placeholder="echo 'hello from quorvane hook'"
                value={shellCommand}
                onClick={(event) => event.stopPropagation()}
                onKeyDown={(event) => event.stopPropagation()}
                onChange={(event) => setShellCommand(event.target.value)}
              />
            )}
          </ChoiceCard>
          <div className="flex justify-between">
            <Button variant="outline" onClick={() => setStep(1)}>
              Back
            </Button>
            <Button disabled={!actionReady} title={actionReady ? undefined : "Choose what the hook does first."} onClick={() => setStep(3)}>
              Next
            </Button>
          </div>
        </div>
      )}

      {step === 3 && (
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
            <Button variant="outline" onClick={() => setStep(2)}>
              Back
            </Button>
            <Button
              disabled={creating || !trigger || action === ""}
              title={creating ? "Creating the hook…" : !trigger || action === "" ? "Choose a trigger and an action in the steps before." : undefined}
              onClick={() =>
                onSubmit({
                  trigger_event: trigger,
                  action,
                  tool_filter: toolFilter,
                  drift_threshold: drift,
                  fail_mode: failMode,
                  suggestedName: gate?.suggestedName ?? "",
                })
              }
            >
              Create Hook
            </Button>
          </div>
        </div>
      )}
    </div>
  );
}
