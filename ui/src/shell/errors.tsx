// The render-error view and the boundaries that show it: one around the whole page and one
// around the panel region, so a failing screen leaves the sidebar and header usable.

import { Component, type ErrorInfo, type ReactNode } from "react";
import { AlertTriangle, RotateCcw } from "lucide-react";
import { Button } from "../widgets/button";
import { Card, CardContent } from "../widgets/basics";
import { failureText, logger } from "../client/logger";
import { captureException } from "./crashReporter";

export function RenderErrorView({ error, componentStack, onReset }: { error: unknown; componentStack?: string | null; onReset?: () => void }) {
  return (
    <div className="flex h-full w-full items-center justify-center p-6">
      <Card className="w-full max-w-lg">
        <CardContent className="flex flex-col items-center gap-3 pt-6 text-center">
          <AlertTriangle className="h-8 w-8 text-destructive" aria-hidden />
          <h2 className="text-lg font-semibold">Something went wrong</h2>
          <p className="text-sm text-muted-foreground">{failureText(error)}</p>
          {componentStack && (
            <pre className="max-h-40 w-full overflow-auto rounded bg-muted p-2 text-left text-xs">{componentStack}</pre>
          )}
          {onReset && (
            <Button variant="outline" onClick={onReset}>
              <RotateCcw className="mr-2 h-4 w-4" aria-hidden />
              Try Again
            </Button>
          )}
        </CardContent>
      </Card>
    </div>
  );
}

interface BoundaryProps {
  children: ReactNode;
  // "page" logs the failure as an unhandled render error; "panel" marks it as the panel's own.
  scope: "page" | "panel";
}

interface BoundaryState {
  error: unknown;
  failed: boolean;
  componentStack: string | null;
}

export class RenderBoundary extends Component<BoundaryProps, BoundaryState> {
  state: BoundaryState = { error: null, failed: false, componentStack: null };

  static getDerivedStateFromError(error: unknown): Partial<BoundaryState> {
    return { error, failed: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    this.setState({ componentStack: info.componentStack ?? null });
    if (this.props.scope === "page") {
      const eventId = captureException(error);
      logger.error("ui::error_boundary", "unhandled render error", { error: failureText(error), eventId });
    } else {
      const eventId = captureException(error, { section: "panel-content" });
      logger.error("ui::error_boundary", "panel render error", { error: failureText(error), section: "panel-content", eventId });
    }
  }

  reset = () => this.setState({ error: null, failed: false, componentStack: null });

  render() {
    if (this.state.failed) {
      return <RenderErrorView error={this.state.error} componentStack={this.state.componentStack} onReset={this.reset} />;
    }
    return this.props.children;
  }
}
