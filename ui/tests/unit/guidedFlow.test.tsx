// The guided flow's session store is loaded with its panel and touches nothing else when it
// loads; the page's start connects it to the New Project dialog (a guided start opens the flow
// with the typed name, even before the panel's code was ever loaded) and to sign-out (which
// ends the conversation).
import { describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { fakeBridge, fakeFetch, json } from "./support";

const bridge = vi.hoisted(() => ({ invoke: null as null | ((c: string, a?: Record<string, unknown>) => Promise<unknown>) }));
vi.mock("../../src/client/bridge", () => ({
  invokeCommand: (command: string, args?: Record<string, unknown>) => bridge.invoke!(command, args),
}));
// The registrations are recorded and still made.
vi.mock("../../src/stores/guidedProjectStart", async (importOriginal) => {
  const actual = await importOriginal<typeof import("../../src/stores/guidedProjectStart")>();
  return { ...actual, setGuidedProjectStarter: vi.fn(actual.setGuidedProjectStarter) };
});
vi.mock("../../src/stores/auth", async (importOriginal) => {
  const actual = await importOriginal<typeof import("../../src/stores/auth")>();
  return { ...actual, registerSignOutCleanup: vi.fn(actual.registerSignOutCleanup) };
});

import { NewProjectDialog } from "../../src/screens/projects/NewProjectDialog";
import { setGuidedProjectStarter } from "../../src/stores/guidedProjectStart";
import { registerSignOutCleanup, useAuthStore } from "../../src/stores/auth";
import { useUiStore } from "../../src/stores/stores";
import { connectGuidedFlow, type GuidedSession } from "../../src/shell/guidedFlow";

bridge.invoke = fakeBridge({ get_api_base: () => "http://127.0.0.1:1", clear_session_token: () => null, log_from_frontend: () => null, clear_active_project: () => null }).invoke;

async function startGuided(name: string) {
  const onOpenChange = vi.fn();
  render(
    <QueryClientProvider client={new QueryClient()}>
      <NewProjectDialog open onOpenChange={onOpenChange} />
    </QueryClientProvider>,
  );
  fireEvent.click(screen.getByRole("button", { name: /Start New Project/ }));
  fireEvent.change(screen.getByPlaceholderText("My New Project"), { target: { value: name } });
  fireEvent.click(screen.getByRole("button", { name: /Novi Coder/ }));
  await waitFor(() => expect(onOpenChange).toHaveBeenCalledWith(false));
}

async function signOut() {
  fakeFetch(() => json(200, {}));
  await useAuthStore.getState().logout();
}

// In order: the first holds before anything is connected.
describe("the guided flow's links", () => {
  it("loading the session store registers nothing: a guided start does not reach it", async () => {
    const { useNoviCoderSession } = await import("../../src/screens/novicoder/sessionStore");
    expect(setGuidedProjectStarter).not.toHaveBeenCalled();
    expect(registerSignOutCleanup).not.toHaveBeenCalled();
    await startGuided("Trail Log");
    expect(useUiStore.getState().activePanel).toBe("novicoder");
    expect(useNoviCoderSession.getState().mode).toBeNull();
  });

  it("once connected, a guided start loads the flow and opens it with the name, and sign-out ends it", async () => {
    const { useNoviCoderSession } = await import("../../src/screens/novicoder/sessionStore");
    const load = vi.fn(async (): Promise<GuidedSession> => useNoviCoderSession);
    connectGuidedFlow(load);
    expect(setGuidedProjectStarter).toHaveBeenCalledTimes(1);
    expect(registerSignOutCleanup).toHaveBeenCalledTimes(1);

    // Never loaded: sign-out has no conversation to end and fetches nothing for it.
    await signOut();
    expect(load).not.toHaveBeenCalled();

    useUiStore.getState().setActivePanel("dashboard");
    await startGuided("  Trail Log ");
    await waitFor(() => expect(useNoviCoderSession.getState().mode).toBe("new"));
    expect(useNoviCoderSession.getState().projectDraft.name).toBe("Trail Log");
    expect(useUiStore.getState().activePanel).toBe("novicoder");

    await signOut();
    await waitFor(() => expect(useNoviCoderSession.getState().mode).toBeNull());
    expect(useNoviCoderSession.getState().projectDraft.name).toBe("");
    expect(load).toHaveBeenCalledTimes(1);
  });
});
