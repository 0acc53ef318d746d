// The import screen opened (or reloaded) while the server holds a review in progress returns to
// that review; without one it offers the scan as before.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { render, screen, waitFor } from "@testing-library/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";

const irApi = vi.hoisted(() => ({
  review: { project_id: "p1", scan_status: "reviewing", scan_id: "scan-1" as string | null },
  itemsAsked: [] as string[],
  gaps: [] as { id: string; scan_id: string; category: string; description: string; selected: number }[],
}));
vi.mock("../../src/client/endpoints", () => ({
  getRepoConnection: async () => ({
    id: "c1",
    project_id: "p1",
    path: "/work/shop",
    last_scanned_at: "2026-01-01T00:00:00.000Z",
    scan_status: irApi.review.scan_status,
    last_observed_head: null,
    last_observed_at: null,
    created_at: "2026-01-01T00:00:00.000Z",
    updated_at: "2026-01-01T00:00:00.000Z",
  }),
}));
vi.mock("../../src/screens/import/api", () => ({
  getImportReview: async () => irApi.review,
  listIngestionGaps: async () => irApi.gaps,
  getPass2Estimate: async () => ({ gap_estimates: [] }),
  listIngestionItems: async (scanId: string) => {
    irApi.itemsAsked.push(scanId);
    return [];
  },
}));
vi.mock("../../src/client/bridge", () => ({ invokeCommand: async () => null }));

import { ProjectImport } from "../../src/screens/import/ProjectImport";
import { useProjectStore } from "../../src/stores/stores";

function show() {
  useProjectStore.setState({ projectId: "p1", projectName: "Shop", pendingImport: null });
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  render(
    <QueryClientProvider client={client}>
      <ProjectImport />
    </QueryClientProvider>,
  );
}

beforeEach(() => {
  irApi.itemsAsked = [];
  irApi.gaps = [];
});

describe("the import screen on load", () => {
  it("returns to the server's review in progress", async () => {
    irApi.review = { project_id: "p1", scan_status: "reviewing", scan_id: "scan-1" };
    show();
    await screen.findByText("No gaps identified");
    expect(screen.getByRole("button", { name: "Continue to Review" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: /Re-scan/ })).toBeNull();
    await waitFor(() => expect(irApi.itemsAsked).toContain("scan-1"));
  });

  it("offers the scan when no review is in progress", async () => {
    irApi.review = { project_id: "p1", scan_status: "complete", scan_id: null };
    show();
    await screen.findByRole("button", { name: /Re-scan/ });
    expect(screen.queryByText("No gaps identified")).toBeNull();
    expect(irApi.itemsAsked).toEqual([]);
  });
});

// Without the gateway the deep analysis cannot run: the gaps step says so at once and offers no
// analysis to start, only the way on to the review.
describe("the gaps step without a gateway", () => {
  it("says deep analysis needs the gateway and offers only Continue to Review", async () => {
    const { useHealthStore } = await import("../../src/stores/stores");
    useHealthStore.getState().setGatewayConfigured(false);
    irApi.review = { project_id: "p1", scan_status: "reviewing", scan_id: "scan-1" };
    irApi.gaps = [{ id: "g1", scan_id: "scan-1", category: "architecture", description: "How the services talk", selected: 0 }];
    show();
    await screen.findByText(/^Deep analysis needs the language-model service, which is not configured/);
    expect(screen.getByText("How the services talk")).toBeTruthy();
    expect(screen.queryByRole("button", { name: /Analyze Selected/ })).toBeNull();
    expect(screen.queryByRole("checkbox")).toBeNull();
    expect(screen.getByRole("button", { name: "Continue to Review" })).toBeTruthy();
  });
});
