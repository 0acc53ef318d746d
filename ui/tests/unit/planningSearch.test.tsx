// The search panel's typing rules against a stand-in for the search operation: one request per
// pause in typing, none below two characters, a leading space counting as typed.
import { afterEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { createQueryClient } from "../../src/client/queryClient";

const searched = vi.hoisted(() => ({ texts: [] as string[] }));
vi.mock("../../src/screens/search/api", async (original) => ({
  ...(await original<typeof import("../../src/screens/search/api")>()),
  searchAll: async (text: string) => {
    searched.texts.push(text);
    return text === "ab" ? [{ entity_type: "task", entity_id: "t1", name: "Alpha build", content: "c" }] : [];
  },
}));

import { SearchPanel } from "../../src/screens/search/SearchPanel";

afterEach(() => {
  searched.texts = [];
  vi.useRealTimers();
});

function renderPanel() {
  render(
    <QueryClientProvider client={createQueryClient()}>
      <SearchPanel />
    </QueryClientProvider>,
  );
  return screen.getByPlaceholderText("Search specs, phases, tasks, decisions...");
}

describe("search typing", () => {
  it("sends one request for the text once typing has rested 300 ms", async () => {
    vi.useFakeTimers();
    const box = renderPanel();
    expect(document.activeElement).toBe(box);
    fireEvent.change(box, { target: { value: "a" } });
    await act(() => vi.advanceTimersByTimeAsync(100));
    fireEvent.change(box, { target: { value: "ab" } });
    await act(() => vi.advanceTimersByTimeAsync(299));
    expect(searched.texts).toEqual([]);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(searched.texts).toEqual(["ab"]);
    await act(async () => {
      vi.runOnlyPendingTimers();
      vi.useRealTimers();
    });
    await screen.findByText("Alpha build");
    expect(screen.getByText("Tasks")).toBeTruthy();
    expect(searched.texts).toEqual(["ab"]);
  });

  it.each([
    ["a", false],
    [" a", true],
  ])("%j is sent: %s", async (typed, sent) => {
    vi.useFakeTimers();
    const box = renderPanel();
    fireEvent.change(box, { target: { value: typed } });
    await act(() => vi.advanceTimersByTimeAsync(400));
    await act(async () => {
      vi.runOnlyPendingTimers();
      vi.useRealTimers();
    });
    expect(searched.texts).toEqual(sent ? [typed] : []);
    if (!sent) expect(screen.getByText("Type at least 2 characters to search.")).toBeTruthy();
    else await screen.findByText(`No results found for "${typed}"`, { normalizer: (t) => t });
  });
});
