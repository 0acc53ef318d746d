// The review of the scanned items, in the mode the user chose: the developer review lists every
// pending item to accept or reject (or all at once) and applies when none is left; the guided
// review walks the categories, deciding each category's pending items at once, and applies
// after the last.

import { useState } from "react";
import { useMutation, useQueryClient } from "@tanstack/react-query";
import { ChevronLeft, ChevronRight } from "lucide-react";
import { mutations } from "./mutations";
import { keys } from "./queries";
import { failureText } from "../../client/logger";
import { Card } from "../../widgets/basics";
import { Button } from "../../widgets/button";
import { showToast } from "../../widgets/toast";
import { applyBlockedReason, bulkFailureText, GUIDED_CATEGORIES } from "./importTexts";
import { ChangeBadge, ItemCard, LowConfidence } from "./ItemCard";

import type { IngestionItem } from "./records";

// Accepting or rejecting items, one or many; the items are read again afterwards.
function useItemDecisions() {
  const qc = useQueryClient();
  const setStatus = useMutation(mutations(qc).setIngestionItemStatus);
  const [bulkBusy, setBulkBusy] = useState(false);
  const refreshItems = () => qc.invalidateQueries({ queryKey: keys.everyIngestionItems() });

  // Every change at once; the wizard goes on when all have finished, whatever their outcome.
  const bulk = async (ids: string[], status: string) => {
    if (ids.length === 0) return;
    setBulkBusy(true);
    try {
      const results = await Promise.allSettled(ids.map((id) => setStatus.mutateAsync({ id, status })));
      const failed = results.filter((result) => result.status === "rejected").length;
      if (failed > 0) showToast.error(bulkFailureText(failed, ids.length));
      await refreshItems();
    } finally {
      setBulkBusy(false);
    }
  };

  const single = async (id: string, status: string) => {
    try {
      await setStatus.mutateAsync({ id, status });
    } catch (failure) {
      showToast.error(failureText(failure, "Couldn't update item"));
    }
    await refreshItems();
  };

  return { bulk, single, bulkBusy, busy: setStatus.isPending || bulkBusy };
}

export function DeveloperReview({ pending, all, onApply }: { pending: IngestionItem[]; all: IngestionItem[]; onApply: () => Promise<void> }) {
  const { bulk, single, bulkBusy, busy } = useItemDecisions();
  const reviewed = all.filter((item) => item.status !== "pending").length;
  const applyBlocked = applyBlockedReason(pending.length, all.length, bulkBusy);
  return (
    <div className="flex flex-col gap-3 text-sm">
      <div className="flex items-center gap-2">
        <span className="flex-1">
          {reviewed}/{all.length} reviewed
        </span>
        {pending.length > 0 && (
          <Button variant="outline" disabled={busy} onClick={() => void bulk(pending.map((item) => item.id), "accepted")}>
            Accept All Remaining
          </Button>
        )}
        <Button disabled={applyBlocked !== null} aria-describedby={applyBlocked ? "apply-blocked-reason" : undefined} onClick={() => void onApply()}>
          Apply to Knowledge Graph
        </Button>
      </div>
      {applyBlocked && (
        <p id="apply-blocked-reason" className="text-right text-xs text-muted-foreground">
          {applyBlocked}
        </p>
      )}
      {all.length === 0 ? (
        <Card className="p-4">No items to review.</Card>
      ) : pending.length === 0 ? (
        <Card className="p-4">All items reviewed. Click Apply to continue.</Card>
      ) : (
        pending.map((item) => <ItemCard key={item.id} item={item} disabled={busy} onStatus={(status) => void single(item.id, status)} />)
      )}
    </div>
  );
}

export function GuidedReview({
  all,
  categoryIndex,
  onBack,
  onNext,
  onApply,
}: {
  all: IngestionItem[];
  categoryIndex: number;
  onBack: () => void;
  onNext: () => void;
  onApply: () => Promise<void>;
}) {
  const { bulk, busy } = useItemDecisions();
  const category = GUIDED_CATEGORIES[categoryIndex];
  const inCategory = all.filter((item) => item.category === category.id);
  const pendingIds = inCategory.filter((item) => item.status === "pending").map((item) => item.id);
  const last = categoryIndex === GUIDED_CATEGORIES.length - 1;
  const advance = async (status: string) => {
    await bulk(pendingIds, status);
    if (last) await onApply();
    else onNext();
  };
  return (
    <div className="flex flex-col gap-3 text-sm">
      <div className="flex items-center justify-between">
        <span>
          Step {categoryIndex + 1} of {GUIDED_CATEGORIES.length}
        </span>
        <span className="text-muted-foreground">{category.label}</span>
      </div>
      <div className="h-1.5 rounded-full bg-muted">
        <div className="h-1.5 rounded-full bg-primary" style={{ width: `${((categoryIndex + 1) / GUIDED_CATEGORIES.length) * 100}%` }} />
      </div>
      <Card className="p-4">
        <h3 className="font-medium">{category.label}</h3>
        {inCategory.length === 0 ? (
          <p className="text-muted-foreground">No items found in this category.</p>
        ) : (
          <>
            <p>
              We found {inCategory.length} {inCategory.length === 1 ? "item" : "items"} in {category.label.toLowerCase()}.
            </p>
            <ul className="mt-2 flex flex-col gap-1">
              {inCategory.slice(0, 5).map((item) => (
                <li key={item.id} className="flex items-center gap-2">
                  {item.title} <ChangeBadge changeType={item.change_type} /> <LowConfidence confidence={item.confidence} />
                </li>
              ))}
            </ul>
            {inCategory.length > 5 && <p className="text-muted-foreground">...and {inCategory.length - 5} more</p>}
          </>
        )}
      </Card>
      <div className="flex gap-2">
        <Button variant="outline" disabled={categoryIndex === 0 || busy} onClick={onBack}>
          <ChevronLeft className="h-4 w-4" /> Back
        </Button>
        <Button variant="outline" className="ml-auto" disabled={busy} onClick={() => void advance("rejected").catch((f) => showToast.error(failureText(f, "Action failed")))}>
          Reject all in category
        </Button>
        <Button disabled={busy} onClick={() => void advance("accepted").catch((f) => showToast.error(failureText(f, "Action failed")))}>
          {last ? "Apply" : "Looks good, continue"} <ChevronRight className="h-4 w-4" />
        </Button>
      </div>
    </div>
  );
}
