// The import wizard belongs to the project it was opened for: choosing another project while it
// is shown starts it afresh for that project, never carrying the first one's scan along.
import { describe, expect, it, vi } from "vitest";
import { act, render, screen, waitFor } from "@testing-library/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";

const reviews: Record<string, { project_id: string; scan_status: string; scan_id: string | null }> = {
  p1: { project_id: "p1", scan_status: "reviewing", scan_id: "scan-1" },
  p2: { project_id: "p2", scan_status: "complete", scan_id: null },
};
vi.mock("../../src/client/endpoints", () => ({
  getRepoConnection: async (projectId: string) => ({
    id: `c-${projectId}`,
    project_id: projectId,
    path: `/work/${projectId}`,
    last_scanned_at: "2026-01-01T00:00:00.000Z",
    scan_status: reviews[projectId].scan_status,
    last_observed_head: null,
    last_observed_at: null,
    created_at: "2026-01-01T00:00:00.000Z",
    updated_at: "2026-01-01T00:00:00.000Z",
  }),
}));
vi.mock("../../src/screens/import/api", () => ({
  getImportReview: async (projectId: string) => reviews[projectId],
  listIngestionGaps: async () => [],
  getPass2Estimate: async () => ({ gap_estimates: [] }),
  listIngestionItems: async () => [],
}));
vi.mock("../../src/client/bridge", () => ({ invokeCommand: async () => null }));

import { ProjectImport } from "../../src/screens/import/ProjectImport";
import { useProjectStore } from "../../src/stores/stores";

describe("the import wizard and the chosen project", () => {
  it("starts afresh for another project instead of showing the first one's review", async () => {
    useProjectStore.setState({ projectId: "p1", projectName: "Shop", pendingImport: null });
    render(
      <QueryClientProvider client={new QueryClient({ defaultOptions: { queries: { retry: false } } })}>
        <ProjectImport />
      </QueryClientProvider>,
    );
    await screen.findByText("No gaps identified");

    act(() => useProjectStore.setState({ projectId: "p2", projectName: "Blog" }));
    await screen.findByRole("button", { name: /Re-scan/ });
    await waitFor(() => expect(screen.getAllByText("/work/p2").length).toBeGreaterThan(0));
    expect(screen.queryByText("/work/p1")).toBeNull();
    expect(screen.queryByText("No gaps identified")).toBeNull();
  });
});
