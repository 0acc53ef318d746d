// The search panel: full-text search as the user types (after a 300 ms rest, from 2 characters),
// hits grouped by kind of record, each group paged on through the API on demand, and a click
// on a hit opens its screen with the record selected where that screen supports it.

import { useEffect, useRef, useState } from "react";
import { useInfiniteQuery, useQuery } from "@tanstack/react-query";
import { Search } from "lucide-react";
import { queries, SEARCH_MIN_LENGTH, SEARCH_PAGE_SIZE, searchGroupQuery } from "./queries";
import { useUiStore } from "../../stores/stores";
import { Badge, Input, Skeleton } from "../../widgets/basics";
import { Button } from "../../widgets/button";
import { SEARCH_DEBOUNCE_MS, SEARCH_TARGETS, appendHits, groupHeading, groupHits, snippet, type SearchHit } from "./searchLogic";

export function SearchPanel() {
  const [input, setInput] = useState("");
  const [queryText, setQueryText] = useState("");
  const field = useRef<HTMLInputElement>(null);

  useEffect(() => field.current?.focus(), []);
  useEffect(() => {
    const timer = setTimeout(() => setQueryText(input), SEARCH_DEBOUNCE_MS);
    return () => clearTimeout(timer);
  }, [input]);

  return (
    <div className="flex flex-col gap-4 p-6">
      <div className="flex items-center gap-2">
        <Search className="h-5 w-5" aria-hidden />
        <h2 className="text-xl font-semibold">Search</h2>
      </div>
      <div className="relative">
        <Search className="pointer-events-none absolute left-3 top-1/2 h-4 w-4 -translate-y-1/2 text-muted-foreground" aria-hidden />
        <Input
          ref={field}
          className="pl-9"
          aria-label="Search"
          placeholder="Search specs, phases, tasks, decisions..."
          value={input}
          onChange={(event) => setInput(event.target.value)}
          // The field takes the focus when the panel opens; Escape gives it back to the panel,
          // where the page's shortcuts act again.
          onKeyDown={(event) => {
            if (event.key !== "Escape") return;
            event.currentTarget.blur();
            document.getElementById("main-content")?.focus();
          }}
          title="Escape leaves the field: the page's shortcuts act again"
        />
      </div>
      <SearchResults queryText={queryText} />
    </div>
  );
}

function SearchResults({ queryText }: { queryText: string }) {
  const search = useQuery(queries.search(queryText));
  if (queryText.length < SEARCH_MIN_LENGTH) return <p className="text-sm text-muted-foreground">Type at least 2 characters to search.</p>;
  if (search.isFetching && !search.isSuccess) {
    return (
      <div className="flex flex-col gap-2" aria-busy="true">
        {[0, 1, 2].map((n) => (
          <Skeleton key={n} className="h-14 w-full" />
        ))}
      </div>
    );
  }
  if (!search.isSuccess) return null;
  const hits = search.data ?? [];
  if (hits.length === 0) return <p className="text-sm text-muted-foreground">No results found for "{queryText}"</p>;
  // A full answer may have cut any group short; a shorter one holds every hit there is.
  const full = hits.length >= SEARCH_PAGE_SIZE;
  return (
    <div className="flex flex-col gap-5">
      {groupHits(hits).map((group) => (
        <ResultGroup key={group.type} queryText={queryText} type={group.type} first={group.hits} mayHaveMore={full} />
      ))}
    </div>
  );
}

function ResultGroup({ queryText, type, first, mayHaveMore }: { queryText: string; type: string; first: SearchHit[]; mayHaveMore: boolean }) {
  const [paging, setPaging] = useState(false);
  const more = useInfiniteQuery(searchGroupQuery(queryText, type, first.length, paging));
  const setActivePanel = useUiStore((s) => s.setActivePanel);
  const heading = groupHeading(type);

  let hits = first;
  for (const page of more.data?.pages ?? []) hits = appendHits(hits, page);
  const canLoadMore = paging ? more.hasNextPage : mayHaveMore;

  const open = (hit: SearchHit) => {
    const target = SEARCH_TARGETS[hit.entity_type];
    if (!target) return;
    const ui = useUiStore.getState();
    if (target.select === "selectedPhaseId") ui.setSelectedPhaseId(hit.entity_id);
    else if (target.select === "selectedTaskId") ui.setSelectedTaskId(hit.entity_id);
    else if (target.select === "selectedDecisionId") ui.setSelectedDecisionId(hit.entity_id);
    setActivePanel(target.panel);
  };

  return (
    <section aria-label={heading} className="flex flex-col gap-2">
      <div className="flex items-center gap-2">
        <h3 className="text-sm font-semibold">{heading}</h3>
        <Badge variant="secondary">{hits.length}</Badge>
      </div>
      <ul className="flex flex-col gap-1.5">
        {hits.map((hit) => (
          <li key={`${hit.entity_type}-${hit.entity_id}`}>
            <button type="button" onClick={() => open(hit)} className="w-full rounded-md border bg-card p-3 text-left hover:bg-accent">
              <span className="block text-sm font-medium">{hit.name}</span>
              <span className="block text-xs text-muted-foreground">{snippet(hit.content)}</span>
            </button>
          </li>
        ))}
      </ul>
      {canLoadMore && (
        <Button
          variant="ghost"
          size="sm"
          className="self-start"
          disabled={more.isFetching}
          onClick={() => (paging ? void more.fetchNextPage() : setPaging(true))}
        >
          {more.isFetching ? "Loading..." : `Load more ${heading.toLowerCase()}`}
        </Button>
      )}
    </section>
  );
}
