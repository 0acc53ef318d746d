// The choice of how to review the scanned items: one by one, or category by category.

import { Card } from "../../widgets/basics";
import type { ReviewMode } from "./importFlow";

const MODES = [
  ["developer", "Developer Review", "Review each item individually with full control over accept/reject decisions."],
  ["guided", "Guided Review", "Step through categories with plain-language summaries. Ideal for quick onboarding."],
] as const;

export function ReviewModeStep({ onChoose }: { onChoose: (mode: ReviewMode) => void }) {
  return (
    <div className="grid grid-cols-2 gap-4 text-sm">
      {MODES.map(([value, title, description], index) => (
        <Card
          key={value}
          role="button"
          tabIndex={0}
          data-step-focus={index === 0 ? "" : undefined}
          className="cursor-pointer p-6 hover:bg-accent"
          onClick={() => onChoose(value)}
          onKeyDown={(event) => {
            // A button's keys: Enter and Space choose, as a click does.
            if (event.key !== "Enter" && event.key !== " ") return;
            event.preventDefault();
            onChoose(value);
          }}
        >
          <h3 className="font-medium">{title}</h3>
          <p className="mt-1 text-muted-foreground">{description}</p>
        </Card>
      ))}
    </div>
  );
}
