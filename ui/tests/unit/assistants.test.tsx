// The streamed helpers against a stubbed bridge and HTTP facility: the form copilot's turns,
// outcomes and rendering, and the architecture drafting aid's run and insertion.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { fakeBridge, fakeFetch, type Recorded } from "./support";

const helperBridge = vi.hoisted(() => ({ invoke: null as null | ((c: string, a?: Record<string, unknown>) => Promise<unknown>) }));
vi.mock("../../src/client/bridge", () => ({
  invokeCommand: (command: string, args?: Record<string, unknown>) => helperBridge.invoke!(command, args),
}));
const helperToasts = vi.hoisted(() => ({ error: [] as string[], success: [] as string[] }));
vi.mock("../../src/widgets/toast", () => ({
  showToast: {
    error: (title: string) => helperToasts.error.push(title),
    success: (title: string) => helperToasts.success.push(title),
    warning: () => {},
    message: () => {},
  },
}));

import { resetApiClientForTests } from "../../src/client/api";
import { FormCopilotPanel } from "../../src/widgets/copilot/FormCopilotPanel";
import { resetGatewayCheckForTests } from "../../src/widgets/copilot/llmAvailability";
import { ArchitectureDraftingAid } from "../../src/screens/spec/ArchitectureDraftingAid";
import { useAuthStore } from "../../src/stores/auth";
import { useHealthStore } from "../../src/stores/stores";

const HELPER_BASE = "http://127.0.0.1:41000";

function sse(frames: string[]) {
  const encoder = new TextEncoder();
  return new Response(
    new ReadableStream<Uint8Array>({
      start(controller) {
        for (const frame of frames) controller.enqueue(encoder.encode(frame));
        controller.close();
      },
    }),
    { status: 200, headers: { "Content-Type": "text/event-stream" } },
  );
}
const text = (snapshot: string) => `event: text\ndata: ${JSON.stringify({ delta: "", snapshot })}\n\n`;
const done = (payload: unknown) => `event: done\ndata: ${JSON.stringify(payload)}\n\n`;
const errorEvent = (code: string, message: string) => `event: error\ndata: ${JSON.stringify({ error: { code, message } })}\n\n`;

function useHelperBridge(gateway: boolean) {
  const fake = fakeBridge({
    get_api_base: () => HELPER_BASE,
    get_local_api_token: () => "ef".repeat(32),
    log_from_frontend: () => null,
    get_health_status: () => ({ gateway_configured: gateway, sidecar_status: "stopped" }),
  });
  helperBridge.invoke = fake.invoke;
}

beforeEach(() => {
  resetApiClientForTests();
  resetGatewayCheckForTests();
  useHealthStore.setState({ gatewayConfigured: false });
  useAuthStore.getState().setSession("session-token", { id: "u1", email: "u@example.org" });
  helperToasts.error.length = 0;
  helperToasts.success.length = 0;
  Element.prototype.scrollIntoView = vi.fn();
});
afterEach(() => vi.unstubAllGlobals());

async function ask(question: string) {
  const input = await screen.findByRole("textbox", { name: "Copilot message input for context node" });
  await waitFor(() => expect((input as HTMLButtonElement).disabled).toBe(false));
  fireEvent.change(input, { target: { value: question } });
  fireEvent.keyDown(input, { key: "Enter" });
}

describe("form copilot", () => {
  it("sends the turn with the form's fields and shows the streamed text, then the final answer", async () => {
    useHelperBridge(true);
    let release: () => void = () => {};
    const gate = new Promise<void>((r) => (release = r));
    const { requests } = fakeFetch(async () => {
      const encoder = new TextEncoder();
      return new Response(
        new ReadableStream<Uint8Array>({
          async start(controller) {
            controller.enqueue(encoder.encode(text("Partial answer")));
            await gate;
            controller.enqueue(encoder.encode(done({ message_to_user: "Final **answer**", result: "ignored" })));
            controller.close();
          },
        }),
        { status: 200 },
      );
    });
    render(<FormCopilotPanel context="context_node" formState={{ title: "Auth rule" }} />);
    expect(await screen.findByText("Ask a question about this context node")).toBeTruthy();
    await ask("  What is missing?  ");
    expect(await screen.findByText("Partial answer")).toBeTruthy();
    expect((screen.getByRole("textbox", { name: "Copilot message input for context node" }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => release());
    expect(await screen.findByText("answer", { selector: "strong" })).toBeTruthy();
    expect(screen.queryByText("Partial answer")).toBeNull();

    const request = requests.find((r: Recorded) => r.url.endsWith("/llm/novi-coder-stream"))!;
    expect(request.url).toBe(`${HELPER_BASE}/api/v1/internal/llm/novi-coder-stream`);
    const body = JSON.parse(request.body!);
    expect(body).toMatchObject({
      feature: "nc_copilot_context_node",
      current_step: "context_node",
      latest_message: "What is missing?",
      conversation_history: [{ role: "user", content: "What is missing?" }],
      project_state: { title: "Auth rule" },
    });
    expect(body.turn_id).toMatch(/^[0-9a-f-]{36}$/);
  });

  it.each([
    ["a stream without a final event", [text("half")], "Something went wrong. Please try again.", false],
    ["an expired session", [errorEvent("UNAUTHORIZED", "token rejected")], "Your session expired. Please sign in again.", true],
    ["a rejected request", [errorEvent("VALIDATION_ERROR", "bad")], "This request was rejected as invalid.", false],
  ])("ends %s with the fixed text in the bubble", async (_what, frames, shown, signedOut) => {
    useHelperBridge(true);
    fakeFetch(async () => sse(frames));
    render(<FormCopilotPanel context="context_node" formState={{}} />);
    await ask("Why?");
    expect(await screen.findByText(shown, { exact: false })).toBeTruthy();
    expect(useAuthStore.getState().sessionToken === null).toBe(signedOut);
    expect(helperToasts.error).toEqual(signedOut ? ["Session expired — please sign in again."] : []);
    expect((screen.getByRole("textbox", { name: "Copilot message input for context node" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("renders answers without markup of their own: no script, no event attribute, no javascript: link", async () => {
    useHelperBridge(true);
    const answer = [
      "Intro",
      "",
      "<script>window.__pwned = 1</script>",
      "",
      '<img src="x" onerror="window.__pwned = 2">',
      "",
      "| Col A | Col B |",
      "| --- | --- |",
      "| cell one | cell two |",
      "",
      "# Big heading",
      "",
      "[bad](javascript:alert(1)) and [good](https://example.org/doc)",
    ].join("\n");
    fakeFetch(async () => sse([done({ message_to_user: answer })]));
    const { container } = render(<FormCopilotPanel context="context_node" formState={{}} />);
    await ask("Show me");
    await screen.findByText("Intro");
    const bubble = container.querySelector('[data-testid="copilot-answer"]')!;
    expect(bubble.querySelector("script, img, table, h1")).toBeNull();
    expect(bubble.innerHTML).not.toMatch(/onerror|javascript:|__pwned/);
    expect(bubble.textContent).toContain("cell one");
    expect(bubble.textContent).toContain("Big heading");
    const links = [...bubble.querySelectorAll("a")].map((a) => a.getAttribute("href"));
    expect(links).toEqual([null, "https://example.org/doc"]);
  });

  it("keeps the last ten messages of history and never shows more than eleven", async () => {
    useHelperBridge(true);
    const { requests } = fakeFetch(async () => sse([done({ message_to_user: "ok" })]));
    render(<FormCopilotPanel context="context_node" formState={{}} />);
    for (let i = 1; i <= 6; i++) {
      await ask(`question ${i}`);
      await waitFor(() => expect(screen.getAllByText("ok")).toHaveLength(Math.min(i, 5)));
    }
    const last = JSON.parse(requests.at(-1)!.body!);
    expect(last.conversation_history).toHaveLength(10);
    expect(last.conversation_history[0]).toEqual({ role: "assistant", content: "ok" });
    expect(last.conversation_history.at(-1)).toEqual({ role: "user", content: "question 6" });
    expect(screen.queryByText("question 1")).toBeNull();
    expect(screen.getByText("question 2")).toBeTruthy();
  });

  it("without a gateway says so and offers no input", async () => {
    useHelperBridge(false);
    const { requests } = fakeFetch(async () => sse([]));
    render(<FormCopilotPanel context="task" formState={{}} />);
    expect(await screen.findByText(/language-model service is not configured/)).toBeTruthy();
    expect(screen.queryByRole("textbox")).toBeNull();
    expect(screen.queryByRole("button", { name: "Send" })).toBeNull();
    expect(requests).toEqual([]);
  });
});

describe("architecture drafting aid", () => {
  function renderAid(document = "# Existing") {
    const inserted: string[] = [];
    render(<ArchitectureDraftingAid projectId="p1" getDocument={() => document} onInsert={(t) => inserted.push(t)} />);
    return inserted;
  }

  it("drafts from the prompt and the current document and inserts the final text", async () => {
    useHelperBridge(true);
    const { requests } = fakeFetch(async () => sse([text("## Draft"), done({ result: "## Final draft" })]));
    const inserted = renderAid();
    const prompt = await screen.findByRole("textbox", { name: "Architecture helper prompt" });
    fireEvent.change(prompt, { target: { value: " Add a cache layer " } });
    await waitFor(() => expect((screen.getByRole("button", { name: "Generate" }) as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(screen.getByRole("button", { name: "Generate" }));
    expect(await screen.findByText("## Final draft")).toBeTruthy();
    const body = JSON.parse(requests[0].body!);
    expect(body).toMatchObject({
      feature: "nc_architecture_document",
      conversation_history: [],
      latest_message: "Add a cache layer",
      current_step: "architecture",
      project_state: { current_document: "# Existing" },
    });
    fireEvent.click(screen.getByRole("button", { name: "Insert into editor" }));
    expect(inserted).toEqual(["## Final draft"]);
    expect(helperToasts.success).toEqual(["Inserted into editor"]);
    expect(screen.queryByRole("button", { name: "Insert into editor" })).toBeNull();
    expect((prompt as HTMLTextAreaElement).value).toBe(" Add a cache layer ");
  });

  it("keeps what arrived and tells the failure of an incomplete stream", async () => {
    useHelperBridge(true);
    fakeFetch(async () => sse([text("half a draft")]));
    renderAid();
    fireEvent.change(await screen.findByRole("textbox", { name: "Architecture helper prompt" }), { target: { value: "go" } });
    await waitFor(() => expect((screen.getByRole("button", { name: "Generate" }) as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(screen.getByRole("button", { name: "Generate" }));
    await waitFor(() => expect(helperToasts.error).toEqual(["Helper failed: The answer stopped before it was complete. Please try again."]));
    expect(screen.getByText("half a draft")).toBeTruthy();
  });

  it("without a gateway offers no Generate", async () => {
    useHelperBridge(false);
    renderAid();
    expect(await screen.findByText(/language-model service is not configured/)).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Generate" })).toBeNull();
  });
});
