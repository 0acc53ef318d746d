// Shared states: the query error block (an alert with a message and an optional "Retry") and
// the collapsible preview (content clipped to a height, with a fade and a button to expand).

import { useState, type ReactNode } from "react";
import { AlertCircle } from "lucide-react";
import { Button } from "./button";
import { cn } from "./cn";

export function QueryErrorState({ message = "Couldn't load this data.", onRetry }: { message?: string; onRetry?: () => void }) {
  return (
    <div role="alert" className="flex items-center gap-3 rounded-md border border-destructive/50 p-3 text-sm text-destructive">
      <AlertCircle className="h-4 w-4 shrink-0" aria-hidden />
      <span className="flex-1">{message}</span>
      {onRetry && (
        <Button variant="outline" size="sm" onClick={onRetry}>
          Retry
        </Button>
      )}
    </div>
  );
}

export function CollapsiblePreview({
  maxHeight,
  expandLabel,
  children,
  className,
}: {
  maxHeight: number;
  expandLabel: string;
  children: ReactNode;
  className?: string;
}) {
  const [expanded, setExpanded] = useState(false);
  if (expanded) return <div className={className}>{children}</div>;
  return (
    <div className={className}>
      <div className="relative overflow-hidden" style={{ maxHeight }}>
        {children}
        <div className="pointer-events-none absolute inset-x-0 bottom-0 h-8 bg-gradient-to-t from-background" />
      </div>
      <Button variant="ghost" size="sm" className={cn("w-full")} onClick={() => setExpanded(true)}>
        {expandLabel}
      </Button>
    </div>
  );
}
