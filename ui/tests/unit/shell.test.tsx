import { beforeEach, describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import { handleShellKey } from "../../src/shell/AppShell";
import { SIDEBAR_PANELS, isTypingTarget } from "../../src/shell/catalogue";
import { useUiStore } from "../../src/stores/stores";
import { CompactSelect } from "../../src/widgets/compactSelect";

function press(key: string, init: KeyboardEventInit = {}, target?: EventTarget) {
  const event = new KeyboardEvent("keydown", { key, ctrlKey: true, cancelable: true, ...init });
  if (target) Object.defineProperty(event, "target", { value: target });
  const openNew = vi.fn();
  handleShellKey(event, openNew);
  return { event, openNew };
}

describe("shell keyboard", () => {
  beforeEach(() => useUiStore.setState({ activePanel: "dashboard" }));

  it("the sidebar lists the fourteen panels in order", () => {
    expect(SIDEBAR_PANELS.map((entry) => entry.label)).toEqual([
      "Dashboard", "Spec Editor", "Phase Planner", "Tickets", "Decision Log", "Hook Editor", "Version History",
      "Topology", "Context Editor", "Project Settings", "Novi Coder", "Projects", "Account", "Search",
    ]);
  });

  // Every Ctrl key is the browser's (tab switch, zoom reset, find, print, save page): the page
  // neither acts on it nor prevents it.
  it.each<[string, KeyboardEventInit]>([
    ["1", {}], ["3", {}], ["0", {}], ["g", {}], ["p", {}], ["k", {}], ["s", {}], ["n", {}], ["v", {}], ["/", {}],
    ["V", { shiftKey: true }],
  ])(
    "Ctrl+%s is left to the browser",
    (key, init) => {
      const { event, openNew } = press(key, init);
      expect(event.defaultPrevented).toBe(false);
      expect(openNew).not.toHaveBeenCalled();
      expect(useUiStore.getState().activePanel).toBe("dashboard");
    },
  );

  // Alt+Shift with the key's physical code reaches the page, whatever symbol Shift gives.
  it.each([
    ["Digit3", "#", "phase-planner"],
    ["Digit0", ")", "account-auth"],
    ["Digit9", "(", "context-editor"],
    ["KeyG", "G", "project-settings"],
    ["KeyV", "V", "novicoder"],
    ["KeyP", "P", "projects"],
    ["KeyK", "K", "search"],
    ["Slash", "?", "search"],
    ["KeyX", "X", "dashboard"],
  ])("Alt+Shift+%s (key %s) → %s", (code, key, panel) => {
    const { event, openNew } = press(key, { ctrlKey: false, altKey: true, shiftKey: true, code });
    expect(useUiStore.getState().activePanel).toBe(panel);
    expect(event.defaultPrevented).toBe(panel !== "dashboard");
    expect(openNew).not.toHaveBeenCalled();
  });

  it("Alt+Shift+N opens the new-project dialog and ? the shortcut list", () => {
    expect(press("N", { ctrlKey: false, altKey: true, shiftKey: true, code: "KeyN" }).openNew).toHaveBeenCalledOnce();
    const help = vi.fn();
    const event = new KeyboardEvent("keydown", { key: "?", shiftKey: true, code: "Slash", cancelable: true });
    handleShellKey(event, vi.fn(), help);
    expect(help).toHaveBeenCalledOnce();
    expect(event.defaultPrevented).toBe(true);
  });

  it("no shortcut acts while a dialog is open", () => {
    const dialog = document.createElement("div");
    dialog.setAttribute("role", "dialog");
    dialog.setAttribute("aria-modal", "true");
    document.body.appendChild(dialog);
    try {
      // The page's Alt+Shift keys are swallowed (the browser must not act on them instead);
      // other keys are left to the dialog and the browser.
      for (const [key, init, swallowed] of [
        ["n", {}, false],
        ["3", {}, false],
        ["N", { ctrlKey: false, altKey: true, shiftKey: true, code: "KeyN" }, true],
        ["#", { ctrlKey: false, altKey: true, shiftKey: true, code: "Digit3" }, true],
        ["Q", { ctrlKey: false, altKey: true, shiftKey: true, code: "KeyQ" }, false],
      ] as const) {
        const { event, openNew } = press(key, init);
        expect(openNew).not.toHaveBeenCalled();
        expect(event.defaultPrevented).toBe(swallowed);
        expect(useUiStore.getState().activePanel).toBe("dashboard");
      }
    } finally {
      dialog.remove();
    }
  });

  it("keys typed into fields and editors stay there", () => {
    const input = document.createElement("input");
    const editor = document.createElement("div");
    editor.setAttribute("data-typing-area", "");
    const inner = document.createElement("span");
    editor.appendChild(inner);
    for (const target of [input, document.createElement("textarea"), inner]) {
      const { event } = press("3", {}, target);
      expect(event.defaultPrevented).toBe(false);
      expect(useUiStore.getState().activePanel).toBe("dashboard");
    }
    expect(isTypingTarget(document.createElement("button"))).toBe(false);
  });

  // In a field the page's own Alt+Shift keys do nothing, and are not left to the browser (which
  // opens a tab on some); a key that types its own character with Alt stays the field's.
  it.each<[string, KeyboardEventInit, boolean]>([
    ["P", { code: "KeyP" }, true],
    ["N", { code: "KeyN" }, true],
    ["!", { code: "Digit1" }, true],
    ["∏", { code: "KeyP" }, false],
    ["Q", { code: "KeyQ" }, false],
  ])("Alt+Shift %s in a field: taken from the browser %s", (key, init, taken) => {
    const input = document.createElement("input");
    const { event, openNew } = press(key, { ctrlKey: false, altKey: true, shiftKey: true, ...init }, input);
    expect(event.defaultPrevented).toBe(taken);
    expect(openNew).not.toHaveBeenCalled();
    expect(useUiStore.getState().activePanel).toBe("dashboard");
  });
});

describe("compact select", () => {
  const options = [
    { value: "low", label: "Low priority" },
    { value: "high", label: "High priority" },
  ];

  it("shows the value itself, opens with the keyboard and chooses the next option", () => {
    const onChange = vi.fn();
    render(<CompactSelect value="low" options={options} onChange={onChange} aria-label="Priority" />);
    const box = screen.getByRole("combobox", { name: "Priority" });
    expect(box.textContent).toBe("low");
    fireEvent.keyDown(box, { key: "ArrowDown" });
    expect(screen.getByRole("option", { name: "Low priority" }).getAttribute("aria-selected")).toBe("true");
    fireEvent.keyDown(box, { key: "ArrowDown" });
    fireEvent.keyDown(box, { key: "Enter" });
    expect(onChange).toHaveBeenCalledWith("high");
    expect(screen.queryByRole("listbox")).toBeNull();
  });

  it("shows the hint when empty and closes on Escape and on a press outside", () => {
    render(<CompactSelect value="" options={options} onChange={() => {}} placeholder="Pick one" aria-label="Priority" />);
    const box = screen.getByRole("combobox", { name: "Priority" });
    expect(box.textContent).toBe("Pick one");
    fireEvent.click(box);
    fireEvent.keyDown(box, { key: "Escape" });
    expect(screen.queryByRole("listbox")).toBeNull();
    fireEvent.click(box);
    fireEvent.mouseDown(document.body);
    expect(screen.queryByRole("listbox")).toBeNull();
  });
});
