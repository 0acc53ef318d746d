// Version history: the project record's version events (each field change opens a side-by-side
// diff) under the newest whole-state snapshots, and the drift log of classified file changes,
// reviewed one by one and read in pages of 50 through "Load more". The selected tab is kept in
// the interface store, so the panel reopens on it.

import { lazy, Suspense, useState } from "react";
import { loadAfterProof } from "../../client/pageSession";
import { useInfiniteQuery, useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { AlertCircle, ChevronRight, FileText, History } from "lucide-react";
import { queries } from "./api";
import { mutations } from "./mutations";
import { useProjectStore, useUiStore, type VersionHistoryTab } from "../../stores/stores";
import { Button } from "../../widgets/button";
import { Badge, Card, Skeleton } from "../../widgets/basics";
import { Tabs, TabsContent, TabsList, TabsTrigger } from "../../widgets/selection";
import { cn } from "../../widgets/cn";
import { formatDateTime } from "../../widgets/format";
import { activityText } from "../../widgets/activityText";
import { CLASSIFICATIONS, INITIAL_CLASSIFICATIONS, INITIAL_USER_ACTION, USER_ACTIONS, emptyDriftText, capitalise, changeReasons, classificationClass, toggleClassification } from "./historyModel";
import type { VersionEvent } from "../../client/records";
import type { ChangeEvent } from "./records";

const DiffViewer = lazy(loadAfterProof(() => import("./DiffViewer")));

export function VersionHistory() {
  const projectId = useProjectStore((s) => s.projectId);
  const tab = useUiStore((s) => s.versionHistoryTab);
  const setTab = useUiStore((s) => s.setVersionHistoryTab);
  if (!projectId) return <p className="p-6 text-sm text-muted-foreground">No project selected.</p>;
  return (
    <div className="flex flex-col gap-4 p-6">
      <h2 className="flex items-center gap-2 text-xl font-semibold">
        <History className="h-5 w-5" aria-hidden /> Version History
      </h2>
      <Tabs value={tab} onValueChange={(value) => setTab(value as VersionHistoryTab)}>
        <TabsList>
          <TabsTrigger value="history">Spec History</TabsTrigger>
          <TabsTrigger value="drift">Drift Log</TabsTrigger>
        </TabsList>
        <TabsContent value="history" className="mt-4">
          <SpecHistory projectId={projectId} />
        </TabsContent>
        <TabsContent value="drift" className="mt-4">
          <DriftLog key={projectId} projectId={projectId} />
        </TabsContent>
      </Tabs>
    </div>
  );
}

function LoadFailure({ message, onRetry }: { message: string; onRetry: () => void }) {
  return (
    <div role="alert" className="flex flex-col items-center gap-2 py-8 text-sm">
      <AlertCircle className="h-6 w-6 text-destructive" aria-hidden />
      <p>{message}</p>
      <Button variant="outline" size="sm" onClick={onRetry}>
        Retry
      </Button>
    </div>
  );
}

function SpecHistory({ projectId }: { projectId: string }) {
  const events = useQuery(queries.projectEvents(projectId));
  const snapshots = useQuery(queries.snapshots());
  const shownSnapshots = (snapshots.data ?? []).slice(0, 5);
  return (
    <div className="flex flex-col gap-4">
      {shownSnapshots.length > 0 && (
        <Card className="p-4" data-testid="snapshots">
          <h3 className="mb-2 text-sm font-semibold">Snapshots</h3>
          <ul className="flex flex-col gap-1">
            {shownSnapshots.map((snapshot) => (
              <li key={snapshot.id} className="flex items-center gap-2 text-sm" data-testid="snapshot-row">
                <Badge variant="secondary">{snapshot.trigger}</Badge>
                {snapshot.label && <span className="truncate">{snapshot.label}</span>}
                <span className="ml-auto shrink-0 text-xs text-muted-foreground">{formatDateTime(snapshot.timestamp)}</span>
              </li>
            ))}
          </ul>
        </Card>
      )}
      <h3 className="text-sm font-semibold">Events</h3>
      {events.isPending ? (
        <div className="flex flex-col gap-2">
          <Skeleton className="h-14" />
          <Skeleton className="h-14" />
          <Skeleton className="h-14" />
        </div>
      ) : events.isError ? (
        <LoadFailure message="Couldn't load version history." onRetry={() => void events.refetch()} />
      ) : events.data.length === 0 ? (
        <p className="text-sm text-muted-foreground">No version events yet.</p>
      ) : (
        // A list that scrolls takes the focus, so the keyboard scrolls it too: its rows need hold no
        // control (an event without values has none).
        // eslint-disable-next-line jsx-a11y/no-noninteractive-tabindex
        <div className="flex max-h-[70vh] flex-col gap-2 overflow-auto" role="region" aria-label="Version events" tabIndex={0}>
          {events.data.map((event) => (
            <EventCard key={event.id} event={event} />
          ))}
        </div>
      )}
    </div>
  );
}

function EventCard({ event }: { event: VersionEvent }) {
  const [open, setOpen] = useState(false);
  const hasValues = typeof event.old_value === "string" || typeof event.new_value === "string";
  return (
    <Card className="p-3" data-testid="version-event">
      <div className="flex items-center gap-2 text-sm">
        <span className="min-w-0 font-medium [overflow-wrap:anywhere]">{activityText(event)}</span>
        <span className="shrink-0 text-muted-foreground">
          by {event.actor}
          {event.actor_detail && ` (${event.actor_detail})`}
        </span>
        <span className="ml-auto text-xs text-muted-foreground">{formatDateTime(event.timestamp)}</span>
        {hasValues && (
          <Button variant="ghost" size="icon" aria-label="Show diff" aria-expanded={open} onClick={() => setOpen((value) => !value)}>
            <ChevronRight className={cn("h-4 w-4 transition-transform", open && "rotate-90")} />
          </Button>
        )}
      </div>
      {open && (
        <div className="mt-2">
          <Suspense
            fallback={
              <div className="flex flex-col gap-2">
                <Skeleton className="h-4 w-3/4" />
                <Skeleton className="h-4 w-2/3" />
                <Skeleton className="h-4 w-1/2" />
                <Skeleton className="h-[200px] w-full" />
              </div>
            }
          >
            <DiffViewer oldText={event.old_value ?? ""} newText={event.new_value ?? ""} />
          </Suspense>
        </div>
      )}
    </Card>
  );
}

function DriftLog({ projectId }: { projectId: string }) {
  const qc = useQueryClient();
  const [classifications, setClassifications] = useState<string[]>(INITIAL_CLASSIFICATIONS);
  const [userAction, setUserAction] = useState<string | null>(INITIAL_USER_ACTION);
  const changes = useInfiniteQuery(queries.changes(projectId, { classifications, userAction }));
  const summary = useQuery(queries.changeSummary(projectId));
  const showPending = () => {
    setClassifications([...CLASSIFICATIONS]);
    setUserAction("pending");
  };
  const review = useMutation(mutations(qc).setChangeAction);
  const rows = (changes.data?.pages ?? []).flat();

  let body;
  if (changes.isPending) {
    body = (
      <div className="flex flex-col gap-2">
        <Skeleton className="h-10" />
        <Skeleton className="h-10" />
        <Skeleton className="h-10" />
      </div>
    );
  } else if (changes.isError) {
    body = <LoadFailure message="Couldn't load the drift log." onRetry={() => void changes.refetch()} />;
  } else if (rows.length === 0) {
    const empty = emptyDriftText(summary.data?.pending_review);
    body = (
      <div className="flex flex-col items-center gap-2 py-8 text-sm" role="status">
        {empty.clear && <Badge variant="secondary">All clear</Badge>}
        <p className="text-muted-foreground">{empty.text}</p>
        {!empty.clear && (summary.data?.pending_review ?? 0) > 0 && (
          <Button size="sm" variant="outline" onClick={showPending}>
            Show what waits for review
          </Button>
        )}
      </div>
    );
  } else {
    body = (
      <div className="flex flex-col gap-2">
        <div className="flex max-h-[65vh] flex-col gap-2 overflow-auto">
          {rows.map((change) => (
            <ChangeRow key={change.id} change={change} busy={review.isPending} onReview={(action) => review.mutate({ id: change.id, userAction: action })} />
          ))}
        </div>
        {changes.hasNextPage && (
          <Button variant="outline" className="w-full" disabled={changes.isFetchingNextPage} onClick={() => void changes.fetchNextPage()}>
            Load more
          </Button>
        )}
      </div>
    );
  }

  return (
    <div className="flex flex-col gap-3">
      <div className="flex flex-wrap items-center gap-2">
        {CLASSIFICATIONS.map((value) => (
          <Button
            key={value}
            size="sm"
            variant={classifications.includes(value) ? "default" : "outline"}
            aria-pressed={classifications.includes(value)}
            onClick={() => setClassifications((active) => toggleClassification(active, value))}
          >
            {capitalise(value)}
          </Button>
        ))}
        <div className="ml-auto flex gap-1" role="group" aria-label="Review status">
          {USER_ACTIONS.map((choice) => (
            <Button
              key={choice.label}
              size="sm"
              variant={userAction === choice.value ? "secondary" : "ghost"}
              aria-pressed={userAction === choice.value}
              onClick={() => setUserAction(choice.value)}
            >
              {choice.label}
            </Button>
          ))}
        </div>
      </div>
      {body}
    </div>
  );
}

function ChangeRow({ change, busy, onReview }: { change: ChangeEvent; busy: boolean; onReview: (action: string) => void }) {
  const [open, setOpen] = useState(false);
  const confidence = change.classification_confidence;
  const session = change.session_id ?? "";
  return (
    <Card className="p-3 text-sm" data-testid="change-row">
      <div className="flex items-center gap-2">
        <Button variant="ghost" size="icon" aria-label="Toggle details" aria-expanded={open} onClick={() => setOpen((value) => !value)}>
          <ChevronRight className={cn("h-4 w-4 transition-transform", open && "rotate-90")} />
        </Button>
        <FileText className="h-4 w-4 shrink-0" aria-hidden />
        <span className="min-w-0 flex-1 truncate font-mono text-xs" title={change.file_path}>
          {change.file_path}
        </span>
        <span className={cn("rounded-md px-2 py-0.5 text-xs font-semibold", classificationClass(change.classification))}>
          {change.classification}
        </span>
        <span className="text-xs">{Math.round(confidence * 100)}%</span>
        <span className="text-xs text-muted-foreground">{formatDateTime(change.timestamp)}</span>
      </div>
      {open && (
        <div className="ml-10 mt-2 flex flex-col gap-1">
          {change.diff_summary && <pre className="whitespace-pre-wrap font-mono text-xs">{change.diff_summary}</pre>}
          {changeReasons(change.classification_reasons).map((reason, index) => (
            <p key={index}>{reason}</p>
          ))}
          <p className="text-xs text-muted-foreground">
            Source: {change.source}
            {session && ` · Session: ${session.slice(0, 8)}`}
          </p>
        </div>
      )}
      <div className="ml-10 mt-2 flex gap-2">
        {change.user_action === "pending" ? (
          <>
            <Button size="sm" variant="outline" disabled={busy} onClick={() => onReview("accepted")}>
              Accept
            </Button>
            <Button size="sm" variant="outline" disabled={busy} onClick={() => onReview("dismissed")}>
              Dismiss
            </Button>
            <Button size="sm" variant="outline" disabled={busy} onClick={() => onReview("flagged")}>
              Flag
            </Button>
          </>
        ) : (
          <Badge variant="secondary">{capitalise(change.user_action)}</Badge>
        )}
      </div>
    </Card>
  );
}
