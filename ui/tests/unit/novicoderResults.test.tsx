// The guided flow's result cards: the architecture chooser's initial selection and what it
// writes, the decision fork on older and last messages, clarifying answers toggling, feature
// groups, and unknown steps shown as JSON.
import { afterEach, describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";

vi.mock("../../src/client/bridge", () => ({ invokeCommand: async () => null }));

import { readNoviCoderAnswer } from "../../src/screens/novicoder/records";
import { StepResults as StepCard } from "../../src/screens/novicoder/StepResults";
import { useNoviCoderSession } from "../../src/screens/novicoder/sessionStore";

afterEach(() => useNoviCoderSession.getState().resetSession());

// The card takes the answer as the turn's reader makes it out of the model's JSON.
const StepResults = ({ step, result, interactive }: { step: string; result: object; interactive: boolean }) => (
  <StepCard step={step} result={readNoviCoderAnswer(result)} interactive={interactive} />
);

describe("result cards", () => {
  it.each([
    ["a catalogue key", { system_architecture: "event_driven" }, "Event-Driven", null],
    ["a text outside the catalogue", { system_architecture: "Cells and queues" }, "Custom", "Cells and queues"],
  ])("recommends and selects from %s", (_what, result, selected, custom) => {
    render(<StepResults step="architecture" result={result} interactive />);
    const group = screen.getByRole("radiogroup", { name: "System Architecture" });
    const checked = group.querySelector('[aria-checked="true"]')!;
    expect(checked.textContent).toContain(selected);
    expect(checked.textContent).toContain("Recommended");
    const field = screen.queryByRole("textbox", { name: "Describe your architecture" }) as HTMLInputElement | null;
    expect(field?.value ?? null).toBe(custom);
  });

  it("writes only the groups that have a choice", () => {
    useNoviCoderSession.getState().startNewProject();
    useNoviCoderSession.setState({ projectDraft: { ...useNoviCoderSession.getState().projectDraft, system_architecture: "monolithic" } });
    render(<StepResults step="architecture" result={{}} interactive />);
    // The system group is "Custom" with an empty field: only the pattern is written.
    const system = screen.getByRole("radiogroup", { name: "System Architecture" });
    fireEvent.click(system.querySelector('[role="radio"]:last-child')!);
    expect(screen.getByRole("textbox", { name: "Describe your architecture" })).toBeTruthy();
    fireEvent.click(screen.getByRole("radio", { name: /^MVC/ }));
    expect(useNoviCoderSession.getState().projectDraft).toMatchObject({ system_architecture: "monolithic", design_pattern: "mvc" });
  });

  it("offers the fork's choice only on the last message", () => {
    const fork = { question: "Which database?", options: [{ choice: "SQLite", optimizes_for: "simplicity", trades_away: "scale" }] };
    const { rerender } = render(<StepResults step="tech_stack" result={{ stack: [], fork }} interactive={false} />);
    expect(screen.queryByRole("button", { name: "Use this choice" })).toBeNull();
    rerender(<StepResults step="tech_stack" result={{ stack: [], fork }} interactive />);
    const use = screen.getByRole("button", { name: "Use this choice" }) as HTMLButtonElement;
    expect(use.disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: /SQLite/ }));
    expect(use.disabled).toBe(false);
  });

  it("toggles a picked answer off on a second click", () => {
    render(<StepResults step="idea_capture" result={{ clarifying_questions: [{ question: "Where?", options: ["Web", "Mobile"] }] }} interactive />);
    fireEvent.click(screen.getByRole("button", { name: "Web" }));
    expect(useNoviCoderSession.getState().clarifyingAnswers).toEqual({ "Where?": "Web" });
    fireEvent.click(screen.getByRole("button", { name: "Web" }));
    expect(useNoviCoderSession.getState().clarifyingAnswers).toEqual({});
  });

  it("groups features by priority and leaves out unknown priorities", () => {
    render(
      <StepResults
        step="feature_breakdown"
        result={{ features: [{ name: "Login", priority: "must_have" }, { name: "Themes", priority: "nice_to_have" }, { name: "Odd", priority: "critical" }] }}
        interactive
      />,
    );
    expect(screen.getByText("must have (1)")).toBeTruthy();
    expect(screen.getByText("nice to have (1)")).toBeTruthy();
    expect(screen.queryByText("should have (0)")).toBeNull();
    expect(screen.queryByText("Odd")).toBeNull();
  });

  it("shows a result of an unknown step as indented JSON", () => {
    render(<StepResults step="mystery" result={{ a: 1 }} interactive />);
    expect(screen.getByText("mystery — Results")).toBeTruthy();
    expect(screen.getByText((_, node) => node?.tagName === "PRE" && node.textContent === '{\n  "a": 1\n}')).toBeTruthy();
  });
});
