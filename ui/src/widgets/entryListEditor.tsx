// An editable list of short texts stored as one JSON array (a phase's path globs, a decision's
// forbidden dependencies): each change writes the whole list; duplicates and blanks are not added.

import { useState, type ReactNode } from "react";
import { Plus } from "lucide-react";
import { Input } from "./basics";
import { Button } from "./button";
import { cn } from "./cn";

// The list after adding a typed entry: null when nothing is to be sent (blank or already listed).
export function withAddedEntry(list: readonly string[], typed: string): string[] | null {
  const entry = typed.trim();
  if (entry === "" || list.includes(entry)) return null;
  return [...list, entry];
}

export function withoutEntryAt(list: readonly string[], index: number): string[] {
  return list.filter((_, position) => position !== index);
}

export interface EntryListEditorProps {
  title: string;
  hint: string;
  // Shown when the stored list could not be read and editing starts from an empty one.
  malformedNote: string | null;
  entries: readonly string[];
  onChange: (next: string[]) => void;
  placeholder: string;
  addLabel: string;
  busy: boolean;
  removeIcon: ReactNode;
  className?: string;
}

export function EntryListEditor({ title, hint, malformedNote, entries, onChange, placeholder, addLabel, busy, removeIcon, className }: EntryListEditorProps) {
  const [typed, setTyped] = useState("");
  const onAdd = () => {
    if (typed.trim() === "") return;
    const next = withAddedEntry(entries, typed);
    setTyped("");
    if (next) onChange(next);
  };
  return (
    <div className={cn("flex flex-col gap-2", className)}>
      <h4 className="text-sm font-medium">{title}</h4>
      <p className="text-xs text-muted-foreground">{hint}</p>
      {malformedNote && <p className="text-xs text-amber-600">{malformedNote}</p>}
      <ul className="flex flex-col gap-1">
        {entries.map((entry, index) => (
          <li key={`${index}-${entry}`} className="flex items-center justify-between rounded border px-2 py-1">
            <code className="font-mono text-xs">{entry}</code>
            <Button variant="ghost" size="icon" className="h-6 w-6" aria-label={`Remove ${entry}`} onClick={() => onChange(withoutEntryAt(entries, index))}>
              {removeIcon}
            </Button>
          </li>
        ))}
      </ul>
      <div className="flex gap-2">
        <Input placeholder={placeholder} value={typed} onChange={(event) => setTyped(event.target.value)} />
        <Button variant="outline" size="icon" aria-label={addLabel} disabled={busy} onClick={onAdd}>
          <Plus className="h-4 w-4" />
        </Button>
      </div>
    </div>
  );
}
