// A compact select field: a combobox button that shows the selected value itself (not the
// option's label) or its hint when empty. Arrow keys, Enter or Space open the list and move and
// choose; Escape or a press outside closes it; the chosen option carries a check mark.

import { useEffect, useId, useRef, useState, type KeyboardEvent } from "react";
import { Check, ChevronDown } from "lucide-react";
import { cn } from "./cn";

export interface CompactOption {
  value: string;
  label: string;
}

export interface CompactSelectProps {
  value: string;
  options: readonly CompactOption[];
  onChange: (value: string) => void;
  placeholder?: string;
  // What the closed field reads when the value itself is not for showing (an id); the value
  // still decides which option carries the check mark.
  display?: string;
  disabled?: boolean;
  className?: string;
  "aria-label"?: string;
}

export function CompactSelect({ value, options, onChange, placeholder, display, disabled, className, ...rest }: CompactSelectProps) {
  const [open, setOpen] = useState(false);
  const [highlight, setHighlight] = useState(0);
  const box = useRef<HTMLDivElement>(null);
  const listId = useId();

  useEffect(() => {
    if (!open) return;
    const onPress = (event: MouseEvent) => {
      if (box.current && !box.current.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", onPress);
    return () => document.removeEventListener("mousedown", onPress);
  }, [open]);

  const openList = () => {
    const index = options.findIndex((option) => option.value === value);
    setHighlight(index >= 0 ? index : 0);
    setOpen(true);
  };
  const choose = (index: number) => {
    const option = options[index];
    if (option) onChange(option.value);
    setOpen(false);
  };

  const onKeyDown = (event: KeyboardEvent<HTMLButtonElement>) => {
    if (disabled) return;
    if (!open) {
      if (["ArrowDown", "ArrowUp", "Enter", " "].includes(event.key)) {
        event.preventDefault();
        openList();
      }
      return;
    }
    if (event.key === "Escape") {
      event.preventDefault();
      setOpen(false);
    } else if (event.key === "ArrowDown") {
      event.preventDefault();
      setHighlight((index) => Math.min(index + 1, options.length - 1));
    } else if (event.key === "ArrowUp") {
      event.preventDefault();
      setHighlight((index) => Math.max(index - 1, 0));
    } else if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      choose(highlight);
    }
  };

  return (
    <div ref={box} className={cn("relative inline-block", className)}>
      <button
        type="button"
        role="combobox"
        aria-expanded={open}
        aria-controls={listId}
        aria-haspopup="listbox"
        aria-label={rest["aria-label"]}
        disabled={disabled}
        onClick={() => (open ? setOpen(false) : openList())}
        onKeyDown={onKeyDown}
        className="flex h-8 w-full items-center justify-between gap-2 rounded-md border border-input bg-background px-2 text-sm disabled:cursor-not-allowed disabled:opacity-50"
      >
        <span className={cn("truncate", !value && "text-muted-foreground")}>{(value && display) || value || placeholder}</span>
        <ChevronDown className="h-3.5 w-3.5 shrink-0 opacity-60" aria-hidden />
      </button>
      {open && (
        <ul id={listId} role="listbox" className="absolute z-50 mt-1 max-h-60 w-full min-w-[8rem] overflow-auto rounded-md border bg-popover p-1 text-sm shadow-md">
          {options.map((option, index) => (
            <li
              key={option.value}
              role="option"
              aria-selected={option.value === value}
              onMouseDown={(event) => event.preventDefault()}
              onMouseEnter={() => setHighlight(index)}
              onClick={() => choose(index)}
              // The keys are the trigger's (the list follows its active option); Enter on an
              // option that has the focus itself chooses it all the same.
              onKeyDown={(event) => {
                if (event.key === "Enter") choose(index);
              }}
              className={cn("flex cursor-pointer items-center gap-2 rounded px-2 py-1", index === highlight && "bg-accent")}
            >
              <Check className={cn("h-3.5 w-3.5", option.value === value ? "opacity-100" : "opacity-0")} aria-hidden />
              {option.label}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
