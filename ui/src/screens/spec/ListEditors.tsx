// The list editors of the Spec tab: the string list (constraints, non-goals) and the tech stack,
// each clipped in the tab with a button that opens the whole list in a side sheet. The sheet
// edits the same form state and closes on a click on its backdrop.

import { useState, type ReactNode } from "react";
import { Lock, Plus, Trash2 } from "lucide-react";
import { Button } from "../../widgets/button";
import { Badge, Input, Label } from "../../widgets/basics";
import { Dialog, DialogContent, DialogFooter, DialogHeader, DialogTitle, Sheet } from "../../widgets/overlays";
import { stackEntryLabel } from "../../shared/fieldReaders";
import { isManualEntry, stackTags, type TechEntry } from "./specForm";

function ClippedWithSheet({ count, sheetTitle, children }: { count: number; sheetTitle: string; children: (inSheet: boolean) => ReactNode }) {
  const [open, setOpen] = useState(false);
  return (
    <div>
      <div className="relative overflow-hidden" style={{ maxHeight: "28vh" }}>
        {children(false)}
      </div>
      <Button variant="ghost" size="sm" className="mt-1 w-full" onClick={() => setOpen(true)}>
        View / Edit all ({count})
      </Button>
      <Sheet open={open} onOpenChange={setOpen} title={`${sheetTitle} (${count})`}>
        {children(true)}
      </Sheet>
    </div>
  );
}

export interface StringListEditorProps {
  items: string[];
  onChange: (items: string[]) => void;
  placeholder: string;
  emptyText: string;
  sheetTitle: string;
}

function StringRows({ items, onChange, placeholder, emptyText }: Omit<StringListEditorProps, "sheetTitle">) {
  return (
    <div className="flex flex-col gap-2">
      {items.length === 0 && <p className="text-sm text-muted-foreground">{emptyText}</p>}
      {items.map((item, index) => (
        <div key={index} className="flex items-center gap-2">
          <span className="text-muted-foreground" aria-hidden>
            •
          </span>
          <Input
            value={item}
            placeholder={placeholder}
            onChange={(event) => onChange(items.map((old, at) => (at === index ? event.target.value : old)))}
          />
          <Button variant="ghost" size="icon" aria-label="Remove item" onClick={() => onChange(items.filter((_, at) => at !== index))}>
            <Trash2 className="h-4 w-4" />
          </Button>
        </div>
      ))}
      <Button variant="outline" size="sm" className="w-full" onClick={() => onChange([...items, ""])}>
        <Plus className="h-4 w-4" /> Add
      </Button>
    </div>
  );
}

export function StringListEditor(props: StringListEditorProps) {
  return (
    <ClippedWithSheet count={props.items.length} sheetTitle={props.sheetTitle}>
      {() => <StringRows {...props} />}
    </ClippedWithSheet>
  );
}

export function EnforcedRules({ displays }: { displays: string[] }) {
  if (displays.length === 0) return null;
  return (
    <div className="mt-4 flex flex-col gap-2">
      <h4 className="flex items-center gap-2 text-sm font-medium">
        <Lock className="h-4 w-4" aria-hidden /> Machine-enforced rules ({displays.length})
      </h4>
      {displays.map((display, index) => (
        <div key={index} className="rounded-md border bg-muted/40 px-3 py-1.5 text-sm" data-testid="enforced-rule">
          {display}
        </div>
      ))}
      <p className="text-xs text-muted-foreground">
        These constraints were derived by enforcement review and drive watcher drift checks. They're read-only here and are
        preserved unchanged when you save. Manage them from the enforcement panel.
      </p>
    </div>
  );
}

function AddCustomDialog({ open, onOpenChange, onAdd }: { open: boolean; onOpenChange: (open: boolean) => void; onAdd: (entry: TechEntry) => void }) {
  const [name, setName] = useState("");
  const [category, setCategory] = useState("");
  const close = (next: boolean) => {
    if (!next) {
      setName("");
      setCategory("");
    }
    onOpenChange(next);
  };
  const add = () => {
    if (name.trim().length === 0) return;
    const entry: TechEntry = { name: name.trim(), manual: true };
    if (category.trim().length > 0) entry.language = category.trim();
    onAdd(entry);
    close(false);
  };
  const onKeyDown = (event: React.KeyboardEvent) => {
    if (event.key === "Enter") {
      event.preventDefault();
      add();
    }
  };
  return (
    <Dialog open={open} onOpenChange={close}>
      <DialogContent>
        <DialogHeader>
          <DialogTitle>Add custom tech stack entry</DialogTitle>
        </DialogHeader>
        <div className="flex flex-col gap-2">
          <Label htmlFor="tech-custom-name">Name</Label>
          <Input id="tech-custom-name" placeholder="e.g. AWS Lambda" value={name} onChange={(e) => setName(e.target.value)} onKeyDown={onKeyDown} />
          <Label htmlFor="tech-custom-category">Category / language (optional)</Label>
          <Input id="tech-custom-category" placeholder="e.g. infrastructure" value={category} onChange={(e) => setCategory(e.target.value)} onKeyDown={onKeyDown} />
        </div>
        <DialogFooter>
          <Button variant="outline" onClick={() => close(false)}>
            Cancel
          </Button>
          <Button disabled={name.trim().length === 0} onClick={add}>
            Add
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

function TechRows({ entries, onChange }: { entries: TechEntry[]; onChange: (entries: TechEntry[]) => void }) {
  const edit = (index: number, key: string, value: string) =>
    onChange(entries.map((entry, at) => (at === index ? { ...entry, [key]: value, manual: true } : entry)));
  if (entries.length === 0) {
    return <p className="text-sm text-muted-foreground">No tech stack detected. Import a repository or add a custom entry.</p>;
  }
  return (
    <div className="flex flex-col gap-2">
      {entries.map((entry, index) =>
        isManualEntry(entry) ? (
          <div key={index} className="flex flex-col gap-1 rounded-md border p-2">
            <div className="flex items-center gap-2">
              <Badge variant="secondary">Manual</Badge>
              <Input
                value={typeof entry.name === "string" ? entry.name : ""}
                placeholder="Name (e.g. AWS Lambda)"
                onChange={(e) => edit(index, "name", e.target.value)}
              />
              <Button
                variant="ghost"
                size="icon"
                aria-label="Remove custom tech_stack entry"
                onClick={() => onChange(entries.filter((_, at) => at !== index))}
              >
                <Trash2 className="h-4 w-4" />
              </Button>
            </div>
            <Input
              value={typeof entry.language === "string" ? entry.language : ""}
              placeholder="Category / language (optional, e.g. infrastructure)"
              onChange={(e) => edit(index, "language", e.target.value)}
            />
            {typeof entry.rationale === "string" && <p className="text-xs text-muted-foreground">{entry.rationale}</p>}
          </div>
        ) : (
          <div key={index} className="flex flex-col gap-1 rounded-md border p-2 text-sm">
            <div className="flex items-center gap-2">
              <Badge variant="outline">{stackEntryLabel(entry)}</Badge>
              {typeof entry.name === "string" && <span className="font-medium">{entry.name}</span>}
            </div>
            <span className="font-mono text-xs text-muted-foreground">
              {typeof entry.source === "string" ? entry.source : ""}
              {typeof entry.lockfile === "string" && entry.lockfile ? ` · ${entry.lockfile}` : ""}
            </span>
            <div className="flex flex-wrap gap-1">
              {stackTags(entry).map((tag, at) => (
                <Badge key={at} variant="secondary">
                  {tag}
                </Badge>
              ))}
            </div>
          </div>
        ),
      )}
    </div>
  );
}

export function TechStackEditor({ entries, onChange }: { entries: TechEntry[]; onChange: (entries: TechEntry[]) => void }) {
  const [adding, setAdding] = useState(false);
  const addButton = (
    <Button variant="outline" size="sm" onClick={() => setAdding(true)}>
      <Plus className="h-4 w-4" /> Add custom
    </Button>
  );
  return (
    <div className="flex flex-col gap-2">
      <div>{addButton}</div>
      <ClippedWithSheet count={entries.length} sheetTitle="Tech Stack">
        {(inSheet) => (
          <div className="flex flex-col gap-2">
            {inSheet && <div>{addButton}</div>}
            <TechRows entries={entries} onChange={onChange} />
          </div>
        )}
      </ClippedWithSheet>
      <AddCustomDialog open={adding} onOpenChange={setAdding} onAdd={(entry) => onChange([...entries, entry])} />
    </div>
  );
}
