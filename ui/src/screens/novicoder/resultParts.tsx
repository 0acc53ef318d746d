// The pieces every step's results are drawn with: coloured sections, boxes and badges, the
// keyboard activation of the clickable choices, the notes list and the stack tables.

import type { KeyboardEvent, ReactNode } from "react";
import { Badge } from "../../widgets/basics";
import { cn } from "../../widgets/cn";
import type { DetectedTech, StackChoice } from "./records";
import { asText } from "./draft";

export const COLOURS = {
  green: "border-green-300 bg-green-50 text-green-800",
  amber: "border-amber-300 bg-amber-50 text-amber-800",
  red: "border-red-300 bg-red-50 text-red-800",
  blue: "border-blue-300 bg-blue-50 text-blue-800",
  purple: "border-purple-300 bg-purple-50 text-purple-800",
} as const;
export type Colour = keyof typeof COLOURS;

export const spaced = (value: unknown) => asText(value).replace(/_/g, " ");

export function Section({ title, children, colour }: { title: string; children: ReactNode; colour?: Colour }) {
  return (
    <section className="space-y-2">
      <h4 className={cn("text-sm font-semibold", colour && COLOURS[colour].split(" ").at(-1))}>{title}</h4>
      {children}
    </section>
  );
}

export function ColourBadge({ colour, children }: { colour: Colour; children: ReactNode }) {
  return <span className={cn("inline-flex rounded-md border px-2 py-0.5 text-xs font-semibold", COLOURS[colour])}>{children}</span>;
}

export function Box({ children, colour }: { children: ReactNode; colour?: Colour }) {
  return <div className={cn("rounded-md border p-2 text-sm", colour ? COLOURS[colour] : "bg-muted/40")}>{children}</div>;
}

export function activate(event: KeyboardEvent, run: () => void) {
  if (event.key === "Enter" || event.key === " ") {
    event.preventDefault();
    run();
  }
}

export function Notes({ notes }: { notes: string[] }) {
  const items = notes;
  if (items.length === 0) return null;
  return (
    <Section title="Notes">
      <ul className="list-disc pl-5 text-sm">
        {items.map((n, i) => (
          <li key={i}>{n}</li>
        ))}
      </ul>
    </Section>
  );
}

// A row of either stack table: the chosen stack (with its rationale) or the detected one (with
// where it was found and how sure the analysis is).
interface StackRow {
  category: string;
  technology: string;
  detail: string;
  version: string | null;
  confidence: string | null;
}

export const chosenRow = (row: StackChoice): StackRow => ({ category: row.category, technology: row.choice, detail: row.rationale, version: row.version, confidence: null });
export const detectedRow = (row: DetectedTech): StackRow => ({
  category: row.category,
  technology: row.technology,
  detail: row.detected_from,
  version: row.version,
  confidence: row.confidence,
});

export function StackTable({ rows, columns }: { rows: StackRow[]; columns: [string, string, string] }) {
  return (
    <table className="w-full text-left text-sm">
      <thead>
        <tr>
          <th>{columns[0]}</th>
          <th>{columns[1]}</th>
          <th className="hidden md:table-cell">{columns[2]}</th>
        </tr>
      </thead>
      <tbody>
        {rows.map((row, i) => {
          return (
            <tr key={i} className="border-t">
              <td>{row.category}</td>
              <td>
                <Badge variant="secondary">{row.technology}</Badge>
                {row.version !== null && <span className="ml-1 text-xs">v{row.version}</span>}
                {row.confidence !== null && (
                  <Badge variant="outline" className="ml-1">
                    {row.confidence}
                  </Badge>
                )}
              </td>
              <td className="hidden md:table-cell">{row.detail}</td>
            </tr>
          );
        })}
      </tbody>
    </table>
  );
}
