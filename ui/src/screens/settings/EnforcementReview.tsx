// The enforcement review of the settings page: how many of the project's rules are already
// machine-checkable, the derivation of new proposals through the language model, and the
// acceptance or rejection of each pending proposal.

import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { AlertCircle, Check, Loader2, RotateCw, X } from "lucide-react";
import { failureText } from "../../client/logger";
import { queries } from "./queries";
import { mutations } from "./mutations";
import { Badge, Card, CardContent, CardDescription, CardHeader, CardTitle, Skeleton } from "../../widgets/basics";
import { Button } from "../../widgets/button";
import { QueryErrorState } from "../../widgets/states";
import { showToast } from "../../widgets/toast";
import { useGatewayConfigured } from "../../widgets/copilot/llmAvailability";

import { isJsonObject } from "../../client/records";
import type { EnforcementProposal } from "./records";

export const ENFORCEMENT_KINDS = [
  { kind: "constraint", label: "Constraints", total: "constraints_total", enforceable: "constraints_enforceable" },
  { kind: "non_goal", label: "Non-Goals", total: "non_goals_total", enforceable: "non_goals_enforceable" },
  { kind: "phase", label: "Phases", total: "phases_total", enforceable: "phases_enforceable" },
  { kind: "decision", label: "Decisions", total: "decisions_total", enforceable: "decisions_enforceable" },
  { kind: "spec_doc", label: "Spec Documents", total: "spec_docs_total", enforceable: "spec_docs_enforceable" },
] as const;

// What a proposal would enforce: a pattern (with its severity) and the paths it covers (the
// phase's path_globs, else the decision's governs_globs), or the globs a decision forbids.
export interface ProposalPayload {
  pattern: string | null;
  severity: string | null;
  globs: string[];
  forbids: string[];
}

const strings = (value: unknown): string[] =>
  Array.isArray(value) ? value.filter((entry): entry is string => typeof entry === "string") : [];

// A payload of blanks is the empty one; otherwise it must be a JSON object. Null: malformed.
export function readPayload(raw: string): ProposalPayload | null {
  let parsed: unknown = {};
  if (raw.trim() !== "") {
    try {
      parsed = JSON.parse(raw);
    } catch {
      return null;
    }
  }
  if (!isJsonObject(parsed)) return null;
  return {
    pattern: typeof parsed.pattern === "string" ? parsed.pattern : null,
    severity: typeof parsed.severity === "string" ? parsed.severity : null,
    globs: parsed.path_globs !== undefined ? strings(parsed.path_globs) : strings(parsed.governs_globs),
    forbids: strings(parsed.forbids),
  };
}
function Chips({ label, values }: { label: string; values: string[] }) {
  if (values.length === 0) return null;
  return (
    <div className="flex flex-wrap items-center gap-1 text-xs">
      <span className="text-muted-foreground">{label}</span>
      {values.map((value) => (
        <code key={value} className="rounded bg-muted px-1 font-mono">
          {value}
        </code>
      ))}
    </div>
  );
}

function ProposalRow({
  proposal,
  busy,
  onAccept,
  onReject,
}: {
  proposal: EnforcementProposal;
  busy: boolean;
  onAccept: () => void;
  onReject: () => void;
}) {
  const ref = proposal.target_ref;
  const payload = readPayload(proposal.payload);
  const enforceable = proposal.enforceable;
  const pattern = payload?.pattern ?? null;
  return (
    <div className="flex items-start gap-3 rounded-md border p-3 text-sm">
      <div className="flex min-w-0 flex-1 flex-col gap-1">
        <div className="flex flex-wrap items-center gap-2">
          <code className="font-mono">{ref}</code>
          {!enforceable && <Badge variant="outline">not machine-enforceable</Badge>}
          {!payload && (
            <Badge variant="destructive" className="gap-1">
              <AlertCircle className="h-3 w-3" /> malformed payload
            </Badge>
          )}
        </div>
        {proposal.item_text && <p className="italic">"{proposal.item_text}"</p>}
        {pattern && (
          <div className="flex items-center gap-2">
            <code className="font-mono text-xs">{pattern}</code>
            {payload?.severity != null && <Badge variant="secondary">{payload.severity}</Badge>}
          </div>
        )}
        {payload && <Chips label="globs" values={payload.globs} />}
        {payload && <Chips label="forbids" values={payload.forbids} />}
        {proposal.reason && <p className="text-xs text-muted-foreground">{proposal.reason}</p>}
      </div>
      {enforceable && payload && (
        <Button variant="ghost" size="icon" aria-label={`Accept ${ref}`} disabled={busy} onClick={onAccept}>
          <Check className="h-4 w-4" />
        </Button>
      )}
      <Button variant="ghost" size="icon" aria-label={`Reject ${ref}`} disabled={busy} onClick={onReject}>
        <X className="h-4 w-4" />
      </Button>
    </div>
  );
}

export function EnforcementReview({ projectId }: { projectId: string }) {
  const qc = useQueryClient();
  const m = mutations(qc);
  const proposalsQuery = useQuery(queries.enforcementProposals(projectId, "pending"));
  const coverageQuery = useQuery(queries.enforcementCoverage(projectId));
  const derive = useMutation(m.deriveEnforcement);
  const gateway = useGatewayConfigured();
  const accept = useMutation(m.acceptEnforcementProposal);
  const reject = useMutation(m.rejectEnforcementProposal);
  const busy = accept.isPending || reject.isPending;

  const runDerive = async () => {
    try {
      const answer = await derive.mutateAsync({ projectId, source: "manual" });
      const n = answer.proposals_created;
      showToast.success(n === 1 ? `Derived ${n} proposal` : `Derived ${n} proposals`);
    } catch (failure) {
      showToast.error(failureText(failure, "Derive failed"));
    }
  };

  const runAccept = async (id: string) => {
    try {
      const answer = await accept.mutateAsync({ id, projectId });
      if (answer?.applied === true) showToast.success("Proposal applied");
      else showToast.success(typeof answer?.note === "string" && answer.note ? answer.note : "Proposal accepted");
    } catch (failure) {
      showToast.error(failureText(failure, "Accept failed"));
    }
  };

  const runReject = async (id: string) => {
    try {
      await reject.mutateAsync({ id, projectId });
    } catch (failure) {
      showToast.error(failureText(failure, "Reject failed"));
    }
  };

  const coverage = coverageQuery.data;
  const badges = coverage
    ? ENFORCEMENT_KINDS.filter((kind) => coverage[kind.total] > 0).map((kind) => {
        const total = coverage[kind.total];
        const enforceable = coverage[kind.enforceable];
        return (
          <Badge
            key={kind.kind}
            variant={enforceable === total ? "secondary" : "outline"}
            className={enforceable === total ? "text-muted-foreground" : "border-amber-500 text-amber-700"}
          >
            {kind.label} {enforceable}/{total}
          </Badge>
        );
      })
    : [];

  const proposals = proposalsQuery.data ?? [];

  return (
    <>
      <Card>
        <CardHeader className="flex flex-row items-start gap-4">
          <div className="flex-1">
            <CardTitle>Spec Enforcement</CardTitle>
            <CardDescription>
              Derive machine-enforceable proposals from this project's constraints, non-goals, phases, decisions, and spec documents.
            </CardDescription>
            {gateway === false && (
              <p id="derive-offline" className="mt-2 text-sm text-muted-foreground">
                Deriving needs the language-model service, which is not configured. Start Quorvane with a gateway (QUORVANE_GATEWAY_URL) to use
                it; the proposals below can still be reviewed.
              </p>
            )}
          </div>
          <Button
            variant="outline"
            disabled={derive.isPending || gateway !== true}
            aria-describedby={gateway === false ? "derive-offline" : undefined}
            onClick={() => void runDerive()}
          >
            {derive.isPending ? <Loader2 className="h-4 w-4 animate-spin" /> : <RotateCw className="h-4 w-4" />} Derive Enforcement
          </Button>
        </CardHeader>
        <CardContent>
          {coverageQuery.isLoading ? (
            <div className="flex gap-2">
              <Skeleton className="h-5 w-24" />
              <Skeleton className="h-5 w-24" />
              <Skeleton className="h-5 w-24" />
            </div>
          ) : (
            <div className="flex flex-wrap gap-2" data-testid="enforcement-coverage">
              {badges}
            </div>
          )}
        </CardContent>
      </Card>
      <Card>
        <CardHeader>
          <CardTitle>Enforcement Proposals</CardTitle>
        </CardHeader>
        <CardContent className="flex flex-col gap-3">
          {proposalsQuery.isError ? (
            <QueryErrorState message="Couldn't load enforcement proposals." onRetry={() => void proposalsQuery.refetch()} />
          ) : proposals.length === 0 ? (
            <p className="text-sm text-muted-foreground">
              {gateway === false
                ? "No pending proposals. Deriving them needs the language-model service (see above)."
                : "No pending proposals — run Derive Enforcement."}
            </p>
          ) : (
            ENFORCEMENT_KINDS.map((kind) => {
              const group = proposals.filter((proposal) => proposal.target_kind === kind.kind);
              if (group.length === 0) return null;
              return (
                <section key={kind.kind} className="flex flex-col gap-2">
                  <h4 className="text-xs font-semibold uppercase tracking-wide text-muted-foreground">{kind.label}</h4>
                  {group.map((proposal) => (
                    <ProposalRow
                      key={proposal.id}
                      proposal={proposal}
                      busy={busy}
                      onAccept={() => void runAccept(proposal.id)}
                      onReject={() => void runReject(proposal.id)}
                    />
                  ))}
                </section>
              );
            })
          )}
        </CardContent>
      </Card>
    </>
  );
}
