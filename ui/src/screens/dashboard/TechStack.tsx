// The Tech Stack card's list: the stack the import read from the project's manifests (with the
// whole list and each entry's tags in a sheet), or else the languages the code topology found.

import { useState } from "react";
import { stackEntryLabel, type StackEntry } from "../../shared/fieldReaders";
import { Badge } from "../../widgets/basics";
import { Button } from "../../widgets/button";
import { Sheet } from "../../widgets/overlays";

export function stackTags(entry: StackEntry): string[] {
  const tags: string[] = [];
  const classified = entry.classified;
  if (!classified || typeof classified !== "object") return tags;
  for (const value of Object.values(classified)) {
    if (!Array.isArray(value)) continue;
    for (const item of value) {
      if (typeof item === "string" && item.length > 0) tags.push(item);
      if (tags.length >= 12) return tags;
    }
  }
  return tags;
}

const text = (value: unknown) => (typeof value === "string" ? value : "");
const fileName = (path: string) => path.split("/").pop() ?? path;

// The languages the code topology found, for a project whose import named no stack (a package
// without a manifest such as package.json or pyproject.toml).
const MODULE_LANGUAGES: Readonly<Record<string, string>> = {
  python_module: "Python",
  ts_module: "TypeScript",
  ui_module: "TypeScript",
  rust_module: "Rust",
  go_module: "Go",
  kotlin_module: "Kotlin",
  java_module: "Java",
};

export function codeLanguages(countsByKind: Readonly<Record<string, number>>): string[] {
  const found = new Set<string>();
  for (const [kind, count] of Object.entries(countsByKind)) {
    if (count > 0 && MODULE_LANGUAGES[kind]) found.add(MODULE_LANGUAGES[kind]);
  }
  return [...found].sort();
}

export function TechStack({ entries, languages }: { entries: StackEntry[]; languages: string[] }) {
  const [open, setOpen] = useState(false);
  if (entries.length === 0 && languages.length > 0) {
    return (
      <div className="flex flex-col gap-1">
        <div className="flex flex-wrap gap-1">
          {languages.map((language) => (
            <Badge key={language} variant="secondary">
              {language}
            </Badge>
          ))}
        </div>
        <p className="text-xs text-muted-foreground">From the code; no manifest named the stack.</p>
      </div>
    );
  }
  if (entries.length === 0) return <p className="text-sm text-muted-foreground">Not detected</p>;
  return (
    <>
      <div className="overflow-hidden" style={{ maxHeight: "18vh" }}>
        {entries.map((entry, index) => {
          const source = text(entry.source);
          return (
            <div key={index} className="flex items-center gap-2 py-0.5" title={source}>
              <Badge variant="secondary">{stackEntryLabel(entry)}</Badge>
              <span className="ml-auto truncate text-xs text-muted-foreground">{fileName(source)}</span>
            </div>
          );
        })}
      </div>
      <Button variant="ghost" size="sm" onClick={() => setOpen(true)}>
        View all ({entries.length})
      </Button>
      <Sheet open={open} onOpenChange={setOpen} title={`Tech Stack (${entries.length})`}>
        <div className="flex flex-col gap-3" style={{ maxHeight: "calc(100vh - 100px)" }}>
          {entries.map((entry, index) => {
            return (
              <div key={index} className="flex flex-col gap-1 border-b pb-2">
                <div className="flex items-center gap-2">
                  <Badge variant="secondary">{stackEntryLabel(entry)}</Badge>
                  <span className="text-sm">{text(entry.name)}</span>
                </div>
                <span className="font-mono text-xs">
                  {text(entry.source)}
                  {text(entry.lockfile) ? ` · ${text(entry.lockfile)}` : ""}
                </span>
                <div className="flex flex-wrap gap-1">
                  {stackTags(entry).map((tag, tagIndex) => (
                    <Badge key={tagIndex} variant="outline">
                      {tag}
                    </Badge>
                  ))}
                </div>
              </div>
            );
          })}
        </div>
      </Sheet>
    </>
  );
}
