// The import wizard: connect a folder as the project's repository, scan it into reviewable
// items and knowledge gaps, optionally deepen chosen gaps with the language model, review the
// items one by one or category by category, and apply the accepted ones to the knowledge graph.
// Its state lives only while the panel is shown.

import { useEffect, useState } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { AlertTriangle, CheckCircle2, ChevronDown, ChevronLeft, ChevronRight, Folder, Loader2, Pencil, ScanLine, Zap } from "lucide-react";
import { queries } from "../../client/queries";
import { mutations } from "./mutations";
import { chooseWithDesktopDialog } from "../../client/folders";
import { failureText, logger } from "../../client/logger";
import { useProjectStore, useUiStore } from "../../stores/stores";
import { Badge, Card, CardContent, Checkbox, Input } from "../../widgets/basics";
import { Button } from "../../widgets/button";
import { CompactSelect } from "../../widgets/compactSelect";
import { FolderChooser } from "../../widgets/folderPicker";
import { formatDateTime } from "../../widgets/format";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "../../widgets/overlays";
import { showToast } from "../../widgets/toast";
import { cn } from "../../widgets/cn";
import { applyBlockedReason, applySummary, bulkFailureText, categoryLabel, CHANGE_TYPE_BADGES, GAP_LABELS, GUIDED_CATEGORIES, skippedDescription } from "./importTexts";
import { scanContentPreview } from "../../shared/fieldReaders";
import { useGatewayConfigured } from "../../widgets/copilot/llmAvailability";

import type { IngestionItem } from "../../client/records";

type Step = "connect" | "scanning" | "gaps" | "review-mode" | "review" | "applying" | "done";
type Mode = "developer" | "guided";

const SCOPE_LEVELS = ["project", "domain", "feature"];
const DEEP_ANALYSIS_OFFLINE_TEXT =
  "Deep analysis needs the language-model service, which is not configured, so it cannot run here. Start Quorvane with a gateway (QUORVANE_GATEWAY_URL) to use it. The scan's own items are ready to review.";
function ChangeBadge({ changeType: value }: { changeType: string }) {
  if (!value || value === "new") return null;
  const known = CHANGE_TYPE_BADGES[value];
  return <Badge variant={known?.variant ?? "outline"}>{known?.label ?? value}</Badge>;
}

function LowConfidence({ confidence }: { confidence: number }) {
  if (confidence >= 0.7) return null;
  return <AlertTriangle aria-label="Low confidence" className="h-4 w-4 shrink-0 text-yellow-500" />;
}

function ItemCard({ item, disabled, onStatus }: { item: IngestionItem; disabled: boolean; onStatus: (status: string) => void }) {
  const qc = useQueryClient();
  const setScope = useMutation(mutations(qc).setIngestionItemScope);
  const [editing, setEditing] = useState(false);
  const [level, setLevel] = useState(item.scope_level || "project");
  const [name, setName] = useState(item.scope_name);
  const [showContent, setShowContent] = useState(false);
  const preview = scanContentPreview(item.content);
  useEffect(() => {
    if (!editing) {
      setLevel(item.scope_level || "project");
      setName(item.scope_name);
    }
  }, [editing, item.scope_level, item.scope_name]);

  const save = async () => {
    setEditing(false);
    try {
      await setScope.mutateAsync({ id: item.id, scopeLevel: level, scopeName: name.trim() });
    } catch (failure) {
      showToast.error(failureText(failure, "Scope update failed"));
    }
  };

  return (
    <Card className="flex items-start gap-3 p-3 text-sm" data-testid="import-item">
      <div className="flex min-w-0 flex-1 flex-col gap-1">
        <div className="flex items-center gap-2">
          <Badge variant="secondary">{categoryLabel(item.category)}</Badge>
          <ChangeBadge changeType={item.change_type} />
          <LowConfidence confidence={item.confidence} />
        </div>
        <div className="truncate font-medium">{item.title}</div>
        <div className="truncate font-mono text-xs text-muted-foreground">{item.source_path}</div>
        {preview && (
          <button type="button" className="flex w-fit items-center gap-1 text-xs" aria-expanded={showContent} onClick={() => setShowContent(!showContent)}>
            {showContent ? <ChevronDown className="h-3 w-3" aria-hidden /> : <ChevronRight className="h-3 w-3" aria-hidden />}
            {showContent ? "Hide content" : "Show content"}
          </button>
        )}
        {showContent && preview && (
          <pre className="max-h-64 overflow-auto whitespace-pre-wrap break-words rounded bg-muted p-2 font-mono text-xs" aria-label={`Content of ${item.title}`}>
            {preview}
          </pre>
        )}
        {editing ? (
          <div className="flex flex-wrap items-center gap-2">
            <CompactSelect aria-label="Scope level" value={level} options={SCOPE_LEVELS.map((v) => ({ value: v, label: v }))} onChange={setLevel} />
            <Input className="h-8 w-48" aria-label="Scope name" placeholder="blank = project-wide" value={name} onChange={(e) => setName(e.target.value)} />
            <Button size="sm" onClick={() => void save()}>
              Save scope
            </Button>
            <Button size="sm" variant="outline" onClick={() => setEditing(false)}>
              Cancel
            </Button>
          </div>
        ) : (
          <div className="flex items-center gap-2 text-xs">
            <span className="text-muted-foreground">scope</span>
            <Badge variant="outline">{item.scope_level}</Badge>
            {item.scope_name && <Badge variant="outline">{item.scope_name}</Badge>}
            <Button variant="ghost" size="icon" className="h-6 w-6" aria-label="Edit scope" onClick={() => setEditing(true)}>
              <Pencil className="h-3 w-3" />
            </Button>
          </div>
        )}
      </div>
      <Button size="sm" variant="outline" disabled={disabled} onClick={() => onStatus("rejected")}>
        Reject
      </Button>
      <Button size="sm" disabled={disabled} onClick={() => onStatus("accepted")}>
        Accept
      </Button>
    </Card>
  );
}

// The hook commands the repository's Claude settings carried: none runs until accepted here.
function SeededHooks({ projectId }: { projectId: string }) {
  const qc = useQueryClient();
  const seeded = useQuery(queries.seededHooks(projectId));
  const update = useMutation(mutations(qc).updateHook);
  const hooks = seeded.data ?? [];
  if (hooks.length === 0) return null;
  const accept = async (id: string) => {
    try {
      await update.mutateAsync({ id, body: { active: true } });
    } catch (failure) {
      showToast.error(failureText(failure, "Couldn't accept the hook"));
    }
  };
  return (
    <Card className="w-full max-w-2xl">
      <CardContent className="flex flex-col gap-3 p-4">
        <div className="flex items-center gap-2">
          <AlertTriangle className="h-4 w-4 text-yellow-500" />
          <span className="font-medium">Hooks from the repository ({hooks.length}) — inactive until you accept them</span>
        </div>
        <p className="text-xs text-muted-foreground">
          These commands came with the repository's Claude settings. Read each one before accepting it: an accepted hook runs
          on your machine whenever its agent event fires.
        </p>
        {hooks.map((hook) => (
          <div key={hook.id} className="flex flex-col gap-1 rounded-md border p-2" data-testid="seeded-hook">
            <div className="flex items-center gap-2">
              <Badge variant="outline">{hook.trigger_event}</Badge>
              {hook.tool_filter && <Badge variant="secondary">{hook.tool_filter}</Badge>}
              <span className="text-sm">{hook.name}</span>
              <Button className="ml-auto" size="sm" disabled={update.isPending} onClick={() => void accept(hook.id)}>
                Accept
              </Button>
            </div>
            <code className="whitespace-pre-wrap break-all rounded bg-muted p-1 font-mono text-xs">{hook.action}</code>
          </div>
        ))}
      </CardContent>
    </Card>
  );
}

export function ProjectImport() {
  const projectId = useProjectStore((s) => s.projectId);
  const pendingImport = useProjectStore((s) => s.pendingImport);
  const setPendingImport = useProjectStore((s) => s.setPendingImport);
  const qc = useQueryClient();
  const m = mutations(qc);
  const gateway = useGatewayConfigured();
  const setActivePanel = useUiStore((s) => s.setActivePanel);

  const initial = pendingImport && pendingImport.projectId === projectId ? pendingImport.scanId : null;
  const [step, setStep] = useState<Step>(initial ? "gaps" : "connect");
  const [scanId, setScanId] = useState<string | null>(initial);
  const [mode, setMode] = useState<Mode | null>(null);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [confirmOpen, setConfirmOpen] = useState(false);
  const [categoryIndex, setCategoryIndex] = useState(0);
  const [chooserOpen, setChooserOpen] = useState(false);
  const [bulkBusy, setBulkBusy] = useState(false);
  const [appliedText, setAppliedText] = useState<string | null>(null);

  // A pending import of this project (from the new-project dialog) is taken over once.
  useEffect(() => {
    if (!pendingImport || pendingImport.projectId !== projectId) return;
    if (pendingImport.scanId !== scanId) {
      setScanId(pendingImport.scanId);
      setStep("gaps");
      setMode(null);
    }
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
    setScanId(review.scan_id);
    setMode(null);
    setStep("gaps");
  }, [resumeChecked, reviewQuery.isFetched, reviewQuery.data, scanId]);

  const repoQuery = useQuery(queries.repoConnection(projectId));
  const gapsQuery = useQuery(queries.ingestionGaps(step === "gaps" ? scanId : null));
  const estimateQuery = useQuery(queries.pass2Estimate(step === "gaps" ? scanId : null));
  const pendingQuery = useQuery(queries.ingestionItems(scanId, "pending"));
  const allQuery = useQuery(queries.ingestionItems(scanId));
  const connect = useMutation(m.connectRepository);
  const scan = useMutation(m.startScan);
  const setStatus = useMutation(m.setIngestionItemStatus);
  const selectGaps = useMutation(m.selectGaps);
  const pass2 = useMutation(m.runPass2);
  const apply = useMutation(m.applyImport);

  if (!projectId) return <p className="p-6 text-sm text-muted-foreground">No project selected.</p>;

  const repo = repoQuery.isSuccess ? repoQuery.data : null;

  const runScan = async (emptyText: string) => {
    setStep("scanning");
    const answer = await scan.mutateAsync(projectId);
    setScanId(answer.scan_id);
    if (answer.items_count === 0) {
      showToast.warning(emptyText);
      setStep("connect");
      return;
    }
    setSelected(new Set());
    setMode(null);
    setStep("gaps");
    showToast.success(
      answer.is_rescan ? `Re-scan complete: ${answer.items_count} items compared` : `Scan complete: ${answer.items_count} items found`,
    );
  };

  const connectFolder = async (path: string) => {
    try {
      await connect.mutateAsync({ project_id: projectId, path });
      await runScan("No code detected. Check that you selected the project root, then try again.");
    } catch (failure) {
      showToast.error(failureText(failure, "Failed to connect repository"));
      setStep("connect");
    }
  };

  const startConnect = async () => {
    try {
      const choice = await chooseWithDesktopDialog();
      if (choice.kind === "chosen") await connectFolder(choice.path);
      else if (choice.kind === "no-dialog") setChooserOpen(true);
    } catch (failure) {
      showToast.error(failureText(failure, "Failed to connect repository"));
    }
  };

  const rescan = async () => {
    try {
      await runScan("No code detected on re-scan. The repository may have been emptied or moved.");
    } catch (failure) {
      showToast.error(failureText(failure, "Scan failed"));
      setStep("connect");
    }
  };

  const refreshItems = () => qc.invalidateQueries({ queryKey: ["ingestionItems"] });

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

  const runApply = async () => {
    if (!scanId) return;
    setStep("applying");
    try {
      const accepted = (await qc.fetchQuery(queries.ingestionItems(scanId))).filter((item) => item.status === "accepted");
      const result = await apply.mutateAsync({ scanId, projectId });
      const summary = applySummary(result, accepted);
      setAppliedText(summary);
      const skipped = result.nodes_skipped;
      if (skipped > 0) {
        const reasons = result.skipped_reasons;
        showToast.warning(`${summary} — ${skipped} imported as placeholders (content withheld)`, { description: skippedDescription(reasons) });
        logger.warn("ui::import", "items blocked by sanitizer during apply", { skipped, reasons });
      } else {
        showToast.success(summary);
      }
      setStep("done");
    } catch (failure) {
      showToast.error(failureText(failure, "Apply failed"));
      setStep("review");
    }
  };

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
      setStep("review-mode");
    } catch (failure) {
      showToast.error(`Analysis failed: ${failureText(failure, "unknown error")}`);
    }
  };

  const gaps = gapsQuery.data ?? [];
  const estimates = estimateQuery.data?.gap_estimates ?? [];
  const tokensOf = (gapId: string) => {
    const entry = estimates.find((estimate) => estimate.gap_id === gapId);
    return entry ? entry.tokens : null;
  };
  const selectedTokens = [...selected].reduce((sum, id) => sum + (tokensOf(id) ?? 0), 0);
  const pending = pendingQuery.data ?? [];
  const all = allQuery.data ?? [];
  const reviewed = all.filter((item) => item.status !== "pending").length;
  const statusBusy = setStatus.isPending || bulkBusy;
  const applyBlocked = applyBlockedReason(pending.length, all.length, bulkBusy);

  const body = () => {
    switch (step) {
      case "connect":
        return repo ? (
          <Card>
            <CardContent className="flex items-center gap-4 p-6 text-sm">
              <CheckCircle2 className="h-6 w-6 text-emerald-600" />
              <div className="flex-1">
                <div className="font-mono">{repo.path}</div>
                {repo.last_scanned_at && <div className="text-muted-foreground">Last scan: {formatDateTime(repo.last_scanned_at)}</div>}
              </div>
              <Button disabled={scan.isPending} onClick={() => void rescan()}>
                <ScanLine className="h-4 w-4" /> {repo.last_scanned_at ? "Re-scan" : "Start Scan"}
              </Button>
            </CardContent>
          </Card>
        ) : (
          <Card className="cursor-pointer" onClick={() => void startConnect()}>
            <CardContent className="flex flex-col items-center gap-3 p-10 text-sm">
              <Folder className="h-12 w-12 text-muted-foreground" />
              <p>Select a project folder to scan</p>
              <Button disabled={connect.isPending}>
                {connect.isPending && <Loader2 className="h-4 w-4 animate-spin" />} Select Folder
              </Button>
            </CardContent>
          </Card>
        );
      case "scanning":
        return (
          <p className="flex items-center gap-2 text-sm">
            <Loader2 className="h-4 w-4 animate-spin" /> Scanning repository...
          </p>
        );
      case "gaps":
        if (gapsQuery.isLoading)
          return (
            <p className="flex items-center gap-2 text-sm">
              <Loader2 className="h-4 w-4 animate-spin" /> Loading gap analysis...
            </p>
          );
        if (pass2.isPending)
          return (
            <p className="flex items-center gap-2 text-sm">
              <Loader2 className="h-4 w-4 animate-spin" /> Running deep analysis...
            </p>
          );
        if (gaps.length === 0)
          return (
            <div className="flex flex-col items-start gap-3 text-sm">
              <p>No gaps identified</p>
              <Button onClick={() => setStep("review-mode")}>Continue to Review</Button>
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
              <Button className="w-fit" onClick={() => setStep("review-mode")}>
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
                <Button variant="outline" onClick={() => setStep("review-mode")}>
                  Skip Deep Analysis
                </Button>
                <Button disabled={selected.size === 0 || selectGaps.isPending || gateway !== true} onClick={() => void analyze()}>
                  {selectGaps.isPending && <Loader2 className="h-4 w-4 animate-spin" />} Analyze Selected
                </Button>
              </div>
            </div>
          </div>
        );
      case "review-mode":
        return (
          <div className="grid grid-cols-2 gap-4 text-sm">
            {(
              [
                ["developer", "Developer Review", "Review each item individually with full control over accept/reject decisions."],
                ["guided", "Guided Review", "Step through categories with plain-language summaries. Ideal for quick onboarding."],
              ] as const
            ).map(([value, title, description]) => (
              <Card
                key={value}
                role="button"
                tabIndex={0}
                className="cursor-pointer p-6 hover:bg-accent"
                onClick={() => {
                  setMode(value);
                  setCategoryIndex(0);
                  setStep("review");
                }}
              >
                <h3 className="font-medium">{title}</h3>
                <p className="mt-1 text-muted-foreground">{description}</p>
              </Card>
            ))}
          </div>
        );
      case "review":
        if (mode === "guided") {
          const category = GUIDED_CATEGORIES[categoryIndex];
          const inCategory = all.filter((item) => item.category === category.id);
          const pendingIds = inCategory.filter((item) => item.status === "pending").map((item) => item.id);
          const last = categoryIndex === GUIDED_CATEGORIES.length - 1;
          const busy = statusBusy;
          const advance = async (status: string) => {
            await bulk(pendingIds, status);
            if (last) await runApply();
            else setCategoryIndex((index) => index + 1);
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
                <Button variant="outline" disabled={categoryIndex === 0 || busy} onClick={() => setCategoryIndex((i) => i - 1)}>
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
        return (
          <div className="flex flex-col gap-3 text-sm">
            <div className="flex items-center gap-2">
              <span className="flex-1">
                {reviewed}/{all.length} reviewed
              </span>
              {pending.length > 0 && (
                <Button variant="outline" disabled={statusBusy} onClick={() => void bulk(pending.map((item) => item.id), "accepted")}>
                  Accept All Remaining
                </Button>
              )}
              <Button disabled={applyBlocked !== null} aria-describedby={applyBlocked ? "apply-blocked-reason" : undefined} onClick={() => void runApply()}>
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
              pending.map((item) => <ItemCard key={item.id} item={item} disabled={statusBusy} onStatus={(status) => void single(item.id, status)} />)
            )}
          </div>
        );
      case "applying":
        return (
          <p className="flex items-center gap-2 text-sm">
            <Loader2 className="h-4 w-4 animate-spin" /> Applying to Knowledge Graph...
          </p>
        );
      case "done":
        return (
          <div className="flex flex-col items-center gap-2 p-10 text-sm">
            <CheckCircle2 className="h-14 w-14 text-emerald-600" />
            <h3 className="text-lg font-medium">Import Complete</h3>
            <p className="text-muted-foreground">{appliedText ?? "Items have been applied to the Knowledge Graph."}</p>
            <div className="flex flex-wrap justify-center gap-2">
              <Button onClick={() => setActivePanel("context-editor")}>Open the Context Editor</Button>
              <Button variant="outline" onClick={() => setActivePanel("dashboard")}>
                Go to the Dashboard
              </Button>
            </div>
            <SeededHooks projectId={projectId} />
          </div>
        );
    }
  };

  return (
    <div className="flex flex-col gap-4 p-6">
      <div className="flex items-center gap-2">
        <Folder className="h-5 w-5" />
        <h2 className="text-xl font-semibold">Project Import</h2>
        {repo && <Badge variant="secondary" className="font-mono">{repo.path}</Badge>}
      </div>
      {body()}
      <FolderChooser
        open={chooserOpen}
        onOpenChange={setChooserOpen}
        onChoose={(path) => {
          setChooserOpen(false);
          void connectFolder(path);
        }}
      />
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
    </div>
  );
}
