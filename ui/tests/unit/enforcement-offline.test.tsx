// The enforcement review without the gateway: deriving is disabled with its reason, and an empty
// list does not ask the user to run what cannot run.
import { describe, expect, it, vi } from "vitest";
import { render, screen } from "@testing-library/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";

vi.mock("../../src/screens/settings/api", async (original) => ({
  ...(await original<typeof import("../../src/screens/settings/api")>()),
  listEnforcementProposals: async () => [],
  getEnforcementCoverage: async () => ({
    constraints_total: 1,
    constraints_enforceable: 0,
    non_goals_total: 0,
    non_goals_enforceable: 0,
    phases_total: 0,
    phases_enforceable: 0,
    decisions_total: 0,
    decisions_enforceable: 0,
    spec_docs_total: 0,
    spec_docs_enforceable: 0,
  }),
}));
vi.mock("../../src/client/bridge", () => ({ invokeCommand: async () => ({ gateway_configured: false }) }));

import { EnforcementReview } from "../../src/screens/settings/EnforcementReview";
import { useHealthStore } from "../../src/stores/stores";

function show() {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  render(
    <QueryClientProvider client={client}>
      <EnforcementReview projectId="p1" />
    </QueryClientProvider>,
  );
}

describe("the enforcement review without a gateway", () => {
  it.each([
    [false, /^No pending proposals\. Deriving them needs the language-model service/, true],
    [true, /^No pending proposals — run Derive Enforcement\.$/, false],
  ])("with the gateway configured %s, the empty list and the button say what can run", async (configured, text, disabled) => {
    useHealthStore.getState().setGatewayConfigured(configured);
    show();
    await screen.findByText(text);
    const button = screen.getByRole("button", { name: "Derive Enforcement" }) as HTMLButtonElement;
    expect(button.disabled).toBe(disabled);
  });
});
