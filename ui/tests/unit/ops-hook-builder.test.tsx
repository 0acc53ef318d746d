import { describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { HookGuidedBuilder, type GuidedHook } from "../../src/screens/hooks/HookGuidedBuilder";

const PROJECT = "0123456789abcdef0123456789abcdef";

// The agent's hook file as the install preview shows it: none unless a test sets one.
const agentFile = vi.hoisted(() => ({ text: undefined as string | undefined }));
vi.mock("../../src/screens/hooks/api", () => ({
  previewHookInstall: async () => ({ merged_content: agentFile.text }),
}));

function renderBuilder() {
  const onSubmit = vi.fn<(hook: GuidedHook) => void>();
  const onFreeForm = vi.fn();
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  render(
    <QueryClientProvider client={client}>
      <HookGuidedBuilder projectId={PROJECT} projectAgent={null} creating={false} onSubmit={onSubmit} onFreeForm={onFreeForm} onChoices={() => {}} />
    </QueryClientProvider>,
  );
  return { onSubmit, onFreeForm };
}

const card = (name: RegExp) => screen.getByRole("button", { name });
const next = () => screen.getByRole("button", { name: "Next" }) as HTMLButtonElement;

describe("the guided hook builder", () => {
  it("offers no injection after End-of-turn and stores a shell command trimmed", () => {
    const { onSubmit } = renderBuilder();
    fireEvent.click(card(/End-of-turn/));
    expect(screen.getByText("Step 2 of 3")).toBeTruthy();
    expect(screen.queryByText("Inject context from Quorvane")).toBeNull();
    expect(next().disabled).toBe(true);
    fireEvent.click(card(/Run a shell command/));
    fireEvent.change(screen.getByLabelText("Shell command"), { target: { value: "  echo done  " } });
    fireEvent.click(next());
    fireEvent.click(card(/^Closed/));
    fireEvent.click(screen.getByRole("button", { name: "Create Hook" }));
    expect(onSubmit).toHaveBeenCalledWith({
      trigger_event: "stop",
      action: "echo done",
      tool_filter: "",
      drift_threshold: "medium",
      fail_mode: "closed",
      suggestedName: "End-of-turn check",
    });
  });

  it("keeps Next disabled for a script path of spaces", () => {
    renderBuilder();
    fireEvent.click(card(/All file edits/));
    fireEvent.click(card(/Run a script/));
    fireEvent.change(screen.getByLabelText("Script path"), { target: { value: "   " } });
    expect(next().disabled).toBe(true);
  });

  it("preselects the injection for Session start, with the hook client's command", () => {
    const { onSubmit } = renderBuilder();
    fireEvent.click(card(/Session start/));
    expect(next().disabled).toBe(false);
    fireEvent.click(next());
    fireEvent.click(screen.getByRole("button", { name: "Create Hook" }));
    expect(onSubmit.mock.calls[0][0].action).toBe(`\${QUORVANE_HOOK_BIN} claude-code session-start ${PROJECT}`);
  });

  it("says the agent install already injects context, quoted as it wrote it, and adds no second entry", async () => {
    agentFile.text = JSON.stringify({
      hooks: { SessionStart: [{ hooks: [{ type: "command", command: `'/home/u/quorvane/binaries/quorvane-hook' claude-code session-start ${PROJECT}` }] }] },
    });
    try {
      const { onSubmit } = renderBuilder();
      fireEvent.click(card(/Session start/));
      await screen.findByText(/The agent install already injects this project's context at session start/);
      expect(next().disabled).toBe(true);
      expect(onSubmit).not.toHaveBeenCalled();
    } finally {
      agentFile.text = undefined;
    }
  });

  it("needs a pattern after going back to a pattern recipe, and choosing it again clears the pattern", () => {
    const { onSubmit } = renderBuilder();
    fireEvent.click(card(/Shell commands matching pattern/));
    fireEvent.click(screen.getByRole("button", { name: "Back" }));
    expect(next().disabled).toBe(true);
    fireEvent.change(screen.getByLabelText("Shell command pattern (regex)"), { target: { value: "^rm" } });
    expect(next().disabled).toBe(false);
    fireEvent.click(card(/Shell commands matching pattern/));
    fireEvent.click(screen.getByRole("button", { name: "Back" }));
    expect((screen.getByLabelText("Shell command pattern (regex)") as HTMLInputElement).value).toBe("");
    expect(onSubmit).not.toHaveBeenCalled();
  });

  it("hands Custom event over to the free-form form", () => {
    const { onFreeForm } = renderBuilder();
    fireEvent.click(card(/Custom event/));
    expect(onFreeForm).toHaveBeenCalledTimes(1);
  });
});
