// The import wizard's shared flow for one project: where it is (importFlow.ts), the scan handed
// over by the new-project dialog or resumed from the server, the project's repository and the
// scan's items, and the moves that run across steps (connect and scan, apply). Its state lives
// only while the panel is shown.

import { useEffect, useReducer, useState } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { queries } from "./queries";
import { mutations } from "./mutations";
import { failureText, logger } from "../../client/logger";
import { useProjectStore } from "../../stores/stores";
import { showToast } from "../../widgets/toast";
import { applySummary, skippedDescription } from "./importTexts";
import { importFlowReducer, startImportFlow } from "./importFlow";

export function useImportFlow(projectId: string) {
  const pendingImport = useProjectStore((s) => s.pendingImport);
  const setPendingImport = useProjectStore((s) => s.setPendingImport);
  const qc = useQueryClient();
  const m = mutations(qc);

  const initial = pendingImport && pendingImport.projectId === projectId ? pendingImport.scanId : null;
  const [flow, dispatch] = useReducer(importFlowReducer, initial, startImportFlow);
  const { scanId } = flow;

  // A pending import of this project (from the new-project dialog) is taken over once.
  useEffect(() => {
    if (!pendingImport || pendingImport.projectId !== projectId) return;
    if (pendingImport.scanId !== scanId) dispatch({ type: "resume", scanId: pendingImport.scanId });
    setPendingImport(null);
  }, [pendingImport, projectId, scanId, setPendingImport]);

  // The review is the server's: a page opened (or reloaded) while the project is being
  // reviewed returns to that review instead of offering a new scan.
  const [resumeChecked, setResumeChecked] = useState(initial !== null);
  const reviewQuery = useQuery(queries.importReview(resumeChecked ? null : projectId));
  useEffect(() => {
    if (resumeChecked || !reviewQuery.isFetched) return;
    setResumeChecked(true);
    const review = reviewQuery.data;
    if (!review || !review.scan_id || review.scan_status !== "reviewing" || scanId) return;
    dispatch({ type: "resume", scanId: review.scan_id });
  }, [resumeChecked, reviewQuery.isFetched, reviewQuery.data, scanId]);

  const repoQuery = useQuery(queries.repoConnection(projectId));
  const pendingQuery = useQuery(queries.ingestionItems(scanId, "pending"));
  const allQuery = useQuery(queries.ingestionItems(scanId));
  const connect = useMutation(m.connectRepository);
  const scan = useMutation(m.startScan);
  const apply = useMutation(m.applyImport);

  const runScan = async (emptyText: string) => {
    dispatch({ type: "scan-started" });
    const answer = await scan.mutateAsync(projectId);
    dispatch({ type: "scan-finished", scanId: answer.scan_id, itemsCount: answer.items_count });
    if (answer.items_count === 0) {
      showToast.warning(emptyText);
      return;
    }
    showToast.success(
      answer.is_rescan ? `Re-scan complete: ${answer.items_count} items compared` : `Scan complete: ${answer.items_count} items found`,
    );
  };

  const connectFolder = async (path: string) => {
    try {
      const warnings = await connect.mutateAsync({ project_id: projectId, path });
      for (const warning of warnings) showToast.warning(warning);
      await runScan("No code detected. Check that you selected the project root, then try again.");
    } catch (failure) {
      showToast.error(failureText(failure, "Failed to connect repository"));
      dispatch({ type: "scan-failed" });
    }
  };

  const rescan = async () => {
    try {
      await runScan("No code detected on re-scan. The repository may have been emptied or moved.");
    } catch (failure) {
      showToast.error(failureText(failure, "Scan failed"));
      dispatch({ type: "scan-failed" });
    }
  };

  const runApply = async () => {
    if (!scanId) return;
    dispatch({ type: "apply-started" });
    try {
      const accepted = (await qc.fetchQuery(queries.ingestionItems(scanId))).filter((item) => item.status === "accepted");
      const result = await apply.mutateAsync({ scanId, projectId });
      const summary = applySummary(result, accepted);
      const skipped = result.nodes_skipped;
      if (skipped > 0) {
        const reasons = result.skipped_reasons;
        showToast.warning(`${summary} — ${skipped} imported as placeholders (content withheld)`, { description: skippedDescription(reasons) });
        logger.warn("ui::import", "items blocked by sanitizer during apply", { skipped, reasons });
      } else {
        showToast.success(summary);
      }
      dispatch({ type: "applied", text: summary });
    } catch (failure) {
      showToast.error(failureText(failure, "Apply failed"));
      dispatch({ type: "apply-failed" });
    }
  };

  return {
    flow,
    dispatch,
    repo: repoQuery.isSuccess ? repoQuery.data : null,
    pending: pendingQuery.data ?? [],
    all: allQuery.data ?? [],
    connecting: connect.isPending,
    scanning: scan.isPending,
    connectFolder,
    rescan,
    runApply,
  };
}
