// A card the guided hook builder offers as one choice among several: chosen by a click, Enter or
// Space, and marked while chosen.

import type { KeyboardEvent, ReactNode } from "react";
import { cn } from "../../widgets/cn";

export function ChoiceCard({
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
