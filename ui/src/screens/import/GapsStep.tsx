// The knowledge gaps the scan found, to deepen with the language model: the user picks gaps
// (each with its token estimate), confirms the estimated cost, and the deep analysis runs;
// or skips it. Without the language-model service the step says so and offers only the way on.

import { useState } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { AlertTriangle, Loader2, Zap } from "lucide-react";
import { queries } from "./queries";
import { mutations } from "./mutations";
import { failureText } from "../../client/logger";
import { Badge, Card, Checkbox } from "../../widgets/basics";
import { Button } from "../../widgets/button";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "../../widgets/overlays";
import { showToast } from "../../widgets/toast";
import { cn } from "../../widgets/cn";
import { categoryLabel, GAP_LABELS } from "./importTexts";
import { Working } from "./Working";

const DEEP_ANALYSIS_OFFLINE_TEXT =
  "Deep analysis needs the language-model service, which is not configured, so it cannot run here. Start Quorvane with a gateway (QUORVANE_GATEWAY_URL) to use it. The scan's own items are ready to review.";

export function GapsStep({
  projectId,
  scanId,
  gateway,
  onContinue,
}: {
  projectId: string;
  scanId: string | null;
  gateway: boolean | null;
  onContinue: () => void;
}) {
  const qc = useQueryClient();
  const m = mutations(qc);
  const gapsQuery = useQuery(queries.ingestionGaps(scanId));
  const estimateQuery = useQuery(queries.pass2Estimate(scanId));
  const selectGaps = useMutation(m.selectGaps);
  const pass2 = useMutation(m.runPass2);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [confirmOpen, setConfirmOpen] = useState(false);

  const gaps = gapsQuery.data ?? [];
  const estimates = estimateQuery.data?.gap_estimates ?? [];
  const tokensOf = (gapId: string) => {
    const entry = estimates.find((estimate) => estimate.gap_id === gapId);
    return entry ? entry.tokens : null;
  };
  const selectedTokens = [...selected].reduce((sum, id) => sum + (tokensOf(id) ?? 0), 0);

  const analyze = async () => {
    if (!scanId) return;
    try {
      await selectGaps.mutateAsync({ scanId, gapIds: [...selected] });
      setConfirmOpen(true);
    } catch (failure) {
      showToast.error(`Couldn't prepare the analysis: ${failureText(failure, "unknown error")}`);
    }
  };

  const proceed = async () => {
    if (!scanId) return;
    setConfirmOpen(false);
    try {
      const answer = await pass2.mutateAsync({ scanId, projectId });
      const created = answer.items_created;
      if (created > 0) showToast.success(`Deep analysis created ${created} new items`);
      onContinue();
    } catch (failure) {
      showToast.error(`Analysis failed: ${failureText(failure, "unknown error")}`);
    }
  };

  const body = () => {
    if (gapsQuery.isLoading) return <Working text="Loading gap analysis..." />;
    if (pass2.isPending) return <Working text="Running deep analysis..." />;
    if (gaps.length === 0)
      return (
        <div className="flex flex-col items-start gap-3 text-sm">
          <p>No gaps identified</p>
          <Button onClick={onContinue}>Continue to Review</Button>
        </div>
      );
    if (gateway === false)
      return (
        <div className="flex flex-col gap-3 text-sm">
          <h3 className="text-lg font-medium">Deep Analysis Gaps</h3>
          <p role="note" className="rounded-md border border-yellow-300 bg-yellow-50 p-3 dark:border-yellow-800 dark:bg-yellow-950">
            {DEEP_ANALYSIS_OFFLINE_TEXT}
          </p>
          <p className="text-muted-foreground">
            The scan found {gaps.length} {gaps.length === 1 ? "gap" : "gaps"} a deep analysis could fill:
          </p>
          <ul className="flex flex-col gap-1">
            {gaps.map((gap) => (
              <li key={gap.id} className="flex items-center gap-2">
                <Badge variant="secondary">{GAP_LABELS[gap.category] ?? categoryLabel(gap.category)}</Badge>
                <span className="min-w-0 flex-1 truncate">{gap.description}</span>
              </li>
            ))}
          </ul>
          <Button className="w-fit" onClick={onContinue}>
            Continue to Review
          </Button>
        </div>
      );
    return (
      <div className="flex flex-col gap-3 text-sm">
        <h3 className="text-lg font-medium">Deep Analysis Gaps</h3>
        <p className="text-muted-foreground">Select gaps to analyze with a deeper LLM pass. Each gap costs tokens.</p>
        {gaps.map((gap) => {
          const on = selected.has(gap.id);
          const toggle = () =>
            setSelected((current) => {
              const next = new Set(current);
              if (next.has(gap.id)) next.delete(gap.id);
              else next.add(gap.id);
              return next;
            });
          const tokens = tokensOf(gap.id);
          return (
            <Card key={gap.id} className={cn("flex cursor-pointer items-center gap-3 p-3", on && "border-primary")} onClick={toggle}>
              <Checkbox checked={on} onClick={(event) => event.stopPropagation()} onCheckedChange={toggle} aria-label={gap.description} />
              <Badge variant="secondary">{GAP_LABELS[gap.category] ?? gap.category}</Badge>
              <span className="flex-1 truncate">{gap.description}</span>
              {tokens !== null && (
                <span className="flex items-center gap-1 text-xs text-muted-foreground">
                  <Zap className="h-3 w-3" /> {tokens.toLocaleString()} tokens
                </span>
              )}
            </Card>
          );
        })}
        <div className="flex items-center gap-2">
          {selected.size > 0 && <span className="flex-1 text-muted-foreground">{selectedTokens.toLocaleString()} tokens</span>}
          <div className="ml-auto flex gap-2">
            <Button variant="outline" onClick={onContinue}>
              Skip Deep Analysis
            </Button>
            <Button disabled={selected.size === 0 || selectGaps.isPending || gateway !== true} onClick={() => void analyze()}>
              {selectGaps.isPending && <Loader2 className="h-4 w-4 animate-spin" />} Analyze Selected
            </Button>
          </div>
        </div>
      </div>
    );
  };

  return (
    <>
      {body()}
      <Dialog open={confirmOpen} onOpenChange={setConfirmOpen}>
        <DialogContent>
          <DialogHeader>
            <DialogTitle className="flex items-center gap-2">
              <AlertTriangle className="h-5 w-5 text-yellow-500" /> Confirm Deep Analysis
            </DialogTitle>
            <DialogDescription>
              This will run a deeper LLM analysis on {selected.size} selected {selected.size === 1 ? "gap" : "gaps"} (about{" "}
              {selectedTokens.toLocaleString()} tokens).
            </DialogDescription>
          </DialogHeader>
          <DialogFooter>
            <Button variant="outline" onClick={() => setConfirmOpen(false)}>
              Cancel
            </Button>
            <Button onClick={() => void proceed()}>Proceed</Button>
          </DialogFooter>
        </DialogContent>
      </Dialog>
    </>
  );
}
