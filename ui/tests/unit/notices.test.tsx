import { describe, expect, it } from "vitest";
import { act, render, screen } from "@testing-library/react";
import { useConnectionStore } from "../../src/client/connection";
import { NotRunningNotice, notRunningDetail } from "../../src/shell/notices";

describe("the notice of a stopped application", () => {
  it.each([
    [0, 0, []],
    [1, 0, ["1 change made here was not saved."]],
    [3, 0, ["3 changes made here were not saved."]],
    [0, 1, ["1 change was cut off when Quorvane stopped and may not have been saved."]],
    [2, 2, ["2 changes made here were not saved.", "2 changes were cut off when Quorvane stopped and may not have been saved."]],
  ])("with %i unsaved and %i cut-off changes says what became of them", (unsaved, uncertain, counted) => {
    const lines = notRunningDetail(unsaved, uncertain);
    expect(lines[0]).toMatch(/^This tab cannot follow it to its next start: each start opens at a new address/);
    expect(lines.slice(1, -1)).toEqual(counted);
    expect(lines[lines.length - 1]).toBe("Changes you make in this tab now are not saved.");
  });

  it("is shown only while the application is away, and never promises a reconnection", () => {
    render(<NotRunningNotice />);
    expect(screen.queryByTestId("not-running")).toBeNull();
    act(() => useConnectionStore.setState({ reachable: false, unsaved: 1 }));
    const text = screen.getByTestId("not-running").textContent ?? "";
    expect(text).toContain("Quorvane is not running.");
    expect(text).toContain("1 change made here was not saved.");
    expect(text).not.toMatch(/reconnects by itself|nothing you have open is lost/);
  });
});
