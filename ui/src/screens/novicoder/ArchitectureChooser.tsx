// The architecture step's choice: a system architecture and a design pattern from the
// catalogues (or described in the user's words), the model's recommendation marked, and the
// model's rationale below; every change is kept in the session as the current selection.

import { useState } from "react";
import { Badge, Input } from "../../widgets/basics";
import { cn } from "../../widgets/cn";
import type { NoviCoderAnswer } from "./records";
import { activate, Box, Section } from "./resultParts";
import { useNoviCoderSession } from "./sessionStore";
import { DESIGN_PATTERNS, SYSTEM_ARCHITECTURES, type CatalogueOption } from "./steps";

function initialChoice(value: string | null, catalogue: CatalogueOption[]): { key: string; custom: string } {
  if (value === null || value === "") return { key: "", custom: "" };
  if (value !== "custom" && catalogue.some((option) => option.key === value)) return { key: value, custom: "" };
  return { key: "custom", custom: value === "custom" ? "" : value };
}

function recommended(value: string | null, catalogue: CatalogueOption[]): string {
  if (value === null || value === "") return "";
  return value !== "custom" && catalogue.some((option) => option.key === value) ? value : "custom";
}

export function ArchitectureChooser({ result }: { result: NoviCoderAnswer }) {
  const update = useNoviCoderSession((s) => s.updateArchitectureSelection);
  const [system, setSystem] = useState(() => initialChoice(result.system_architecture, SYSTEM_ARCHITECTURES));
  const [pattern, setPattern] = useState(() => initialChoice(result.design_pattern, DESIGN_PATTERNS));

  const publish = (nextSystem: typeof system, nextPattern: typeof pattern) => {
    const value = (choice: typeof system) => (choice.key === "custom" ? choice.custom : choice.key);
    const selection: { system_architecture?: string; design_pattern?: string } = {};
    if (value(nextSystem) !== "") selection.system_architecture = value(nextSystem);
    if (value(nextPattern) !== "") selection.design_pattern = value(nextPattern);
    update(selection);
  };

  const group = (
    title: string,
    catalogue: CatalogueOption[],
    choice: typeof system,
    recommendedKey: string,
    placeholder: string,
    change: (next: typeof system) => void,
  ) => (
    <Section title={title}>
      <div className="flex flex-wrap gap-2" role="radiogroup" aria-label={title}>
        {catalogue.map((option) => (
          <div
            key={option.key}
            role="radio"
            tabIndex={0}
            aria-checked={choice.key === option.key}
            onClick={() => change({ key: option.key, custom: option.key === "custom" ? choice.custom : "" })}
            onKeyDown={(event) => activate(event, () => change({ key: option.key, custom: option.key === "custom" ? choice.custom : "" }))}
            className={cn("w-48 cursor-pointer rounded-md border p-2 text-xs", choice.key === option.key && "border-primary ring-2 ring-primary")}
          >
            <div className="flex items-center gap-1">
              <strong className="text-sm">{option.label}</strong>
              {recommendedKey === option.key && <Badge variant="secondary">Recommended</Badge>}
            </div>
            <p className="text-muted-foreground">{option.description}</p>
          </div>
        ))}
      </div>
      {choice.key === "custom" && (
        <Input placeholder={placeholder} aria-label={placeholder} value={choice.custom} onChange={(event) => change({ key: "custom", custom: event.target.value })} />
      )}
    </Section>
  );

  const rationale = result.architecture_reasons;
  const rationaleLines = (["system", "pattern", "synergy"] as const).filter((key) => rationale[key] !== null);
  return (
    <div className="space-y-3">
      {group("System Architecture", SYSTEM_ARCHITECTURES, system, recommended(result.system_architecture, SYSTEM_ARCHITECTURES), "Describe your architecture", (next) => {
        setSystem(next);
        publish(next, pattern);
      })}
      {group("Design Pattern", DESIGN_PATTERNS, pattern, recommended(result.design_pattern, DESIGN_PATTERNS), "Describe your design pattern", (next) => {
        setPattern(next);
        publish(system, next);
      })}
      {rationaleLines.length > 0 && (
        <Box>
          <p className="font-semibold">AI Rationale</p>
          {rationaleLines.map((key) => (
            <p key={key}>
              <strong>{key === "system" ? "System:" : key === "pattern" ? "Pattern:" : "Synergy:"}</strong> {rationale[key]}
            </p>
          ))}
        </Box>
      )}
    </div>
  );
}
