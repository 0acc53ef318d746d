import { describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import { formatDate, formatDateTime, shortenText } from "../../src/widgets/format";
import { QueryErrorState } from "../../src/widgets/states";
import { Button } from "../../src/widgets/button";
import { Dialog, DialogContent, DialogTitle } from "../../src/widgets/overlays";

describe("display formats", () => {
  it.each([
    [new Date(2026, 2, 5), "Mar 5, 2026"],
    ["not a date", "not a date"],
  ])("formatDate(%s)", (value, text) => {
    expect(formatDate(value)).toBe(text);
  });

  it("date-times use two-digit hours and minutes on the 12-hour clock", () => {
    expect(formatDateTime(new Date(2025, 2, 4, 21, 5))).toBe("Mar 4, 2025, 09:05 PM");
  });

  it.each([
    ["short", 10, "short"],
    ["exactly ten", 11, "exactly ten"],
    ["a longer text", 6, "a lon…"],
    ["ééééé", 3, "éé…"],
  ])("shortenText(%j, %i)", (text, n, expected) => {
    expect(shortenText(text, n)).toBe(expected);
  });
});

describe("widgets", () => {
  it("the query error block shows its message and retries on demand", () => {
    const retry = vi.fn();
    const { rerender } = render(<QueryErrorState onRetry={retry} />);
    expect(screen.getByRole("alert").textContent).toContain("Couldn't load this data.");
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    expect(retry).toHaveBeenCalledTimes(1);
    rerender(<QueryErrorState message="No phases." />);
    expect(screen.queryByRole("button", { name: "Retry" })).toBeNull();
  });

  it("a disabled button ignores clicks", () => {
    const click = vi.fn();
    render(
      <Button disabled onClick={click}>
        Save
      </Button>,
    );
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    expect(click).not.toHaveBeenCalled();
  });

  it("the dialog's close button is labelled Close and closes it", () => {
    const change = vi.fn();
    render(
      <Dialog open onOpenChange={change}>
        <DialogContent aria-describedby={undefined}>
          <DialogTitle>Rename</DialogTitle>
        </DialogContent>
      </Dialog>,
    );
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(change).toHaveBeenCalledWith(false);
  });
});
