// The guided hook builder's second step: the action the hook runs, the context injection (unless
// the agent's install already runs it), a script or a shell command.

import { FileCode, Terminal, Zap } from "lucide-react";
import { Input, Textarea } from "../../widgets/basics";
import { Button } from "../../widgets/button";
import { ChoiceCard } from "./ChoiceCard";
import { injectAction } from "./recipes";

export type ActionChoice = "none" | "inject" | "script" | "shell";

export function ActionStep({
  projectId,
  projectAgent,
  injectOffered,
  alreadyInjected,
  actionChoice,
  setActionChoice,
  scriptPath,
  setScriptPath,
  shellCommand,
  setShellCommand,
  actionReady,
  onBack,
  onNext,
}: {
  projectId: string;
  projectAgent: string | null;
  injectOffered: boolean;
  alreadyInjected: boolean;
  actionChoice: ActionChoice;
  setActionChoice: (choice: ActionChoice) => void;
  scriptPath: string;
  setScriptPath: (path: string) => void;
  shellCommand: string;
  setShellCommand: (command: string) => void;
  actionReady: boolean;
  onBack: () => void;
  onNext: () => void;
}) {
  return (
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
        <Button variant="outline" onClick={onBack}>
          Back
        </Button>
        <Button disabled={!actionReady} title={actionReady ? undefined : "Choose what the hook does first."} onClick={onNext}>
          Next
        </Button>
      </div>
    </div>
  );
}
