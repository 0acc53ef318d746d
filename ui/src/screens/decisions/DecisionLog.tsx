// The decision log: the selected project's architectural decisions, newest first, filtered by
// text, logged in a side sheet, and each with its list of forbidden dependencies, which the
// drift detection flags when they show up in a manifest. Search hands a decision over to be
// scrolled to and ringed for a moment.

import { useEffect, useMemo, useRef, useState } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { ChevronDown, ChevronRight, Filter, Plus, X } from "lucide-react";
import { failureText } from "../../client/logger";
import { queries } from "../../client/queries";
import { mutations } from "./mutations";
import { useProjectStore, useUiStore } from "../../stores/stores";
import { Badge, Card, Input, Label, Skeleton, Textarea } from "../../widgets/basics";
import { Button } from "../../widgets/button";
import { Sheet } from "../../widgets/overlays";
import { QueryErrorState } from "../../widgets/states";
import { formatDateTime } from "../../widgets/format";
import { showToast } from "../../widgets/toast";
import { cn } from "../../widgets/cn";
import { FormCopilotPanel } from "../../widgets/copilot/FormCopilotPanel";
import {
  EMPTY_DECISION_FORM,
  forbidsCount,
  matchesFilter,
  newDecisionBody,
  parseForbids,
  type DecisionForm,
} from "./decisionLogic";
import { EntryListEditor } from "../../widgets/entryListEditor";
import type { Decision } from "../../client/records";

export const HIGHLIGHT_MS = 2500;

export function DecisionLog() {
  const projectId = useProjectStore((s) => s.projectId);
  const selectedDecisionId = useUiStore((s) => s.selectedDecisionId);
  const setSelectedDecisionId = useUiStore((s) => s.setSelectedDecisionId);
  const qc = useQueryClient();
  const writes = useMemo(() => mutations(qc), [qc]);
  const decisionsQuery = useQuery(queries.decisions(projectId));
  const create = useMutation(writes.createDecision);

  const [filter, setFilter] = useState("");
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  const [highlighted, setHighlighted] = useState<string | null>(null);
  const [sheetOpen, setSheetOpen] = useState(false);
  const [copilotOpen, setCopilotOpen] = useState(false);
  const [form, setForm] = useState<DecisionForm>(EMPTY_DECISION_FORM);
  const cards = useRef(new Map<string, HTMLElement>());

  useEffect(() => {
    if (!selectedDecisionId) return;
    setHighlighted(selectedDecisionId);
    setSelectedDecisionId(null);
  }, [selectedDecisionId, setSelectedDecisionId]);

  // Scrolled to again (and the ring's time started again) whenever the list changes meanwhile.
  const decisions = decisionsQuery.data;
  useEffect(() => {
    if (!highlighted) return;
    cards.current.get(highlighted)?.scrollIntoView({ behavior: "smooth", block: "center" });
    const timer = setTimeout(() => setHighlighted(null), HIGHLIGHT_MS);
    return () => clearTimeout(timer);
  }, [highlighted, decisions]);

  if (!projectId) return <p className="p-6 text-sm text-muted-foreground">No project selected.</p>;

  const closeSheet = () => {
    setSheetOpen(false);
    setCopilotOpen(false);
  };
  const onSubmit = () => {
    if (form.decision.trim() === "") return;
    create.mutate(newDecisionBody(projectId, form), {
      onSuccess: () => {
        closeSheet();
        setForm(EMPTY_DECISION_FORM);
        showToast.success("Decision logged");
      },
      onError: (failure) => showToast.error(failureText(failure)),
    });
  };
  const toggle = (id: string) =>
    setExpanded((current) => {
      const next = new Set(current);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });

  const shown = (decisions ?? []).filter((decision) => matchesFilter(decision, filter));
  let body;
  if (decisionsQuery.isLoading) {
    body = (
      <div className="flex flex-col gap-3">
        {[0, 1, 2].map((n) => (
          <Skeleton key={n} className="h-24 w-full" />
        ))}
      </div>
    );
  } else if (decisionsQuery.isError) {
    body = <QueryErrorState message="Couldn't load decisions." onRetry={() => void decisionsQuery.refetch()} />;
  } else if (shown.length === 0) {
    body = <p className="py-10 text-center text-sm text-muted-foreground">No decisions recorded yet.</p>;
  } else {
    body = (
      <ul className="flex flex-col gap-3" aria-label="Decisions">
        {shown.map((decision) => (
          <li
            key={decision.id}
            ref={(element) => {
              if (element) cards.current.set(decision.id, element);
              else cards.current.delete(decision.id);
            }}
            aria-label={decision.decision}
            data-highlighted={highlighted === decision.id ? "true" : undefined}
          >
            <DecisionCard
              decision={decision}
              expanded={expanded.has(decision.id)}
              highlighted={highlighted === decision.id}
              onToggle={() => toggle(decision.id)}
            />
          </li>
        ))}
      </ul>
    );
  }

  const fields: { name: keyof DecisionForm; label: string; rows?: number; placeholder?: string }[] = [
    { name: "decision", label: "Decision" },
    { name: "rationale", label: "Rationale", rows: 3 },
    { name: "alternatives_considered", label: "Alternatives Considered", rows: 2 },
  ];
  const setField = (name: keyof DecisionForm, value: string) => setForm((current) => ({ ...current, [name]: value }));

  return (
    <div className="flex flex-col gap-4 p-6">
      <div className="flex items-center justify-between">
        <h2 className="text-xl font-semibold">Decision Log</h2>
        <Button size="sm" onClick={() => setSheetOpen(true)}>
          <Plus className="h-4 w-4" aria-hidden />
          Add Decision
        </Button>
      </div>
      <div className="flex items-center gap-2">
        <Filter className="h-4 w-4 text-muted-foreground" aria-hidden />
        <Input placeholder="Filter decisions..." value={filter} onChange={(event) => setFilter(event.target.value)} />
      </div>
      {body}
      <Sheet
        open={sheetOpen}
        onOpenChange={(open) => (open ? setSheetOpen(true) : closeSheet())}
        title="Log Decision"
        onClose={closeSheet}
        copilot={{
          open: copilotOpen,
          onToggle: () => setCopilotOpen((value) => !value),
          pane: <FormCopilotPanel context="decision" formState={{ ...form }} />,
        }}
      >
        <div className="flex flex-col gap-3">
          {fields.map(({ name, label, rows }) => (
            <div key={name} className="flex flex-col gap-1.5">
              <Label htmlFor={`decision-${name}`}>{label}</Label>
              {rows ? (
                <Textarea id={`decision-${name}`} rows={rows} value={form[name]} onChange={(event) => setField(name, event.target.value)} />
              ) : (
                <Input id={`decision-${name}`} value={form[name]} onChange={(event) => setField(name, event.target.value)} />
              )}
            </div>
          ))}
          <div className="grid grid-cols-2 gap-3">
            <div className="flex flex-col gap-1.5">
              <Label htmlFor="decision-made_by">Made By</Label>
              <Input id="decision-made_by" value={form.made_by} onChange={(event) => setField("made_by", event.target.value)} />
            </div>
            <div className="flex flex-col gap-1.5">
              <Label htmlFor="decision-agent_name">Agent Name</Label>
              <Input
                id="decision-agent_name"
                placeholder="Optional"
                value={form.agent_name}
                onChange={(event) => setField("agent_name", event.target.value)}
              />
            </div>
          </div>
          <Button className="w-full" disabled={create.isPending} onClick={onSubmit}>
            {create.isPending ? "Saving..." : "Log Decision"}
          </Button>
        </div>
      </Sheet>
    </div>
  );
}

function DecisionCard({
  decision,
  expanded,
  highlighted,
  onToggle,
}: {
  decision: Decision;
  expanded: boolean;
  highlighted: boolean;
  onToggle: () => void;
}) {
  const alternatives = decision.alternatives_considered;
  const agent = decision.agent_name ?? "";
  return (
    <Card className={cn("flex flex-col gap-2 p-4 transition-shadow", highlighted && "ring-2 ring-primary")}>
      <div className="flex items-start justify-between gap-3">
        <span className="font-medium">{decision.decision}</span>
        <span className="shrink-0 text-xs text-muted-foreground">{formatDateTime(decision.created_at)}</span>
      </div>
      <p className="whitespace-pre-wrap text-sm text-muted-foreground">{decision.rationale}</p>
      {alternatives !== "" && <p className="text-sm">Alternatives: {alternatives}</p>}
      <div className="flex items-center gap-2">
        <Badge variant="outline">{decision.made_by}</Badge>
        {agent !== "" && <Badge variant="secondary">{agent}</Badge>}
        <button type="button" onClick={onToggle} aria-expanded={expanded} className="ml-auto flex items-center gap-1 text-xs text-muted-foreground hover:text-foreground">
          {expanded ? <ChevronDown className="h-3.5 w-3.5" aria-hidden /> : <ChevronRight className="h-3.5 w-3.5" aria-hidden />}
          Forbids ({forbidsCount(decision.forbids)})
        </button>
      </div>
      {expanded && <ForbidsEditor decision={decision} />}
    </Card>
  );
}

export function ForbidsEditor({ decision }: { decision: Decision }) {
  const qc = useQueryClient();
  const writes = useMemo(() => mutations(qc), [qc]);
  const update = useMutation(writes.updateDecision);
  const { list, malformed } = parseForbids(decision.forbids);
  return (
    <Card className="p-3">
      <EntryListEditor
        title="Forbidden Dependencies"
        hint="Dependencies this decision forbids — the drift engine flags them if they appear in any manifest."
        malformedNote={malformed ? "Could not parse existing forbids list; starting from an empty list." : null}
        entries={list}
        onChange={(next) => update.mutate({ id: decision.id, body: { forbids: JSON.stringify(next) } })}
        placeholder="e.g. openssl"
        addLabel="Add dependency"
        busy={update.isPending}
        removeIcon={<X className="h-3.5 w-3.5" />}
      />
    </Card>
  );
}
