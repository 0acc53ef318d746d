// The guided hook builder's first step: what the hook gates (a recipe), with the pattern the
// recipe needs, if any.

import type { ReactNode } from "react";
import { FileCode, Flag, Play, Plug, Terminal, Wand2 } from "lucide-react";
import { Input, Label } from "../../widgets/basics";
import { Button } from "../../widgets/button";
import { ChoiceCard } from "./ChoiceCard";
import { HOOK_GATES, type HookGate } from "./recipes";

const GATE_ICONS: Record<string, ReactNode> = {
  "all-edits": <FileCode className="h-4 w-4" />,
  "shell-pattern": <Terminal className="h-4 w-4" />,
  "mcp-tool": <Plug className="h-4 w-4" />,
  "end-of-turn": <Flag className="h-4 w-4" />,
  "session-start": <Play className="h-4 w-4" />,
  custom: <Wand2 className="h-4 w-4" />,
};

export function GateStep({
  gate,
  gateId,
  toolFilter,
  setToolFilter,
  patternMissing,
  chooseGate,
  onNext,
}: {
  gate: HookGate | null;
  gateId: string | null;
  toolFilter: string;
  setToolFilter: (filter: string) => void;
  patternMissing: boolean;
  chooseGate: (id: string) => void;
  onNext: () => void;
}) {
  return (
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
          <Button disabled={patternMissing} title={patternMissing ? "Enter the pattern above first." : undefined} onClick={onNext}>
            Next
          </Button>
        </div>
      )}
    </div>
  );
}
