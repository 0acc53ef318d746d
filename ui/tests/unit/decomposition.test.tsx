// The phase generation dialog against stubbed endpoints: the hint without an architecture
// document, the created phases' numbering and bodies, a retry after a partial failure creating
// only what is missing, "Replace all" asking before it deletes, and the offline state.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";

const dcApi = vi.hoisted(() => ({
  architecture: "# Arch",
  phases: [] as Record<string, unknown>[],
  created: [] as Record<string, unknown>[],
  tasks: [] as Record<string, unknown>[],
  deleted: [] as string[],
  decomposeBodies: [] as Record<string, unknown>[],
  failPhase: null as null | ((body: Record<string, unknown>) => boolean),
}));
vi.mock("../../src/client/endpoints", () => ({
  getArchitecture: async () => ({ content: dcApi.architecture, updated_at: null }),
  createPhase: async (body: Record<string, unknown>) => {
    if (dcApi.failPhase?.(body)) throw new Error("API POST /api/v1/internal/phase: 500 boom");
    dcApi.created.push(body);
    return { id: `new-${dcApi.created.length}` };
  },
  createTask: async (body: Record<string, unknown>) => {
    dcApi.tasks.push(body);
    return { id: "t" };
  },
  deletePhase: async (id: string) => {
    dcApi.deleted.push(id);
  },
}));
vi.mock("../../src/screens/phases/api", () => ({
  decomposeSpec: async (body: Record<string, unknown>) => {
    dcApi.decomposeBodies.push(body);
    // The answer passes the same reader as the real endpoint's.
    const records = await vi.importActual<typeof import("../../src/client/records")>("../../src/client/records");
    return records.readDecomposition({ phases: dcApi.phases });
  },
}));
const dcBridge = vi.hoisted(() => ({ gateway: true }));
vi.mock("../../src/client/bridge", () => ({
  invokeCommand: async (command: string) => (command === "get_health_status" ? { gateway_configured: dcBridge.gateway } : null),
}));
const dcToasts = vi.hoisted(() => ({ error: [] as string[], success: [] as string[] }));
vi.mock("../../src/widgets/toast", () => ({
  showToast: { error: (t: string) => dcToasts.error.push(t), success: (t: string) => dcToasts.success.push(t), warning: () => {}, message: () => {} },
}));

import { SpecDecompositionDialog } from "../../src/screens/phases/SpecDecompositionDialog";
import { readPhase, readProject } from "../../src/client/records";
import { resetGatewayCheckForTests } from "../../src/widgets/copilot/llmAvailability";
import { useHealthStore } from "../../src/stores/stores";

const proposals = [
  { name: "Core", description: "Base", phase_order: 1, tasks: ["Model", "  ", "API"], dependencies: [], deliverables: ["API", "CLI"], acceptance_criteria: ["a", "b"] },
  { name: "UI", description: "Screens", phase_order: 2, tasks: [], dependencies: ["Core"], deliverables: [], acceptance_criteria: [] },
];
const existing = [
  { id: "old-1", name: "One", description: "d1", phase_order: 1 },
  { id: "old-2", name: "Two", description: "d2", phase_order: 2 },
  { id: "old-7", name: "Seven", description: "d7", phase_order: 7 },
];

const dcClient = new QueryClient();
const closed: boolean[] = [];
function dialog(existingPhases: Record<string, unknown>[]) {
  return (
    <QueryClientProvider client={dcClient}>
      <SpecDecompositionDialog
        open
        onOpenChange={(value) => closed.push(value)}
        project={readProject({ id: "p1", tech_stack: '[{"name":"React"}]', constraints: '["Offline",{"constraint":"Cheap"}]' })}
        existingPhases={existingPhases.map(readPhase)}
      />
    </QueryClientProvider>
  );
}
function open(existingPhases: Record<string, unknown>[] = []) {
  closed.length = 0;
  const { rerender } = render(dialog(existingPhases));
  return { closed, refresh: (phases: Record<string, unknown>[]) => rerender(dialog(phases)) };
}

beforeEach(() => {
  resetGatewayCheckForTests();
  useHealthStore.setState({ gatewayConfigured: false });
  dcBridge.gateway = true;
  Object.assign(dcApi, { architecture: "# Arch", phases: proposals, failPhase: null });
  for (const list of [dcApi.created, dcApi.tasks, dcApi.deleted, dcApi.decomposeBodies, dcToasts.error, dcToasts.success]) list.length = 0;
});

describe("phase generation dialog", () => {
  it("closes with the hint when the project has no architecture document", async () => {
    dcApi.architecture = "   ";
    const { closed } = open();
    await waitFor(() => expect(dcToasts.error).toEqual(["No architecture document yet. Add one in the Spec Editor first."]));
    expect(closed).toEqual([false]);
    expect(dcApi.decomposeBodies).toEqual([]);
  });

  it("generates straight away without phases and creates the selected proposals with their tasks", async () => {
    open();
    await screen.findByRole("button", { name: "Create selected phases" });
    expect(dcApi.decomposeBodies[0]).toEqual({
      feature_description: "# Arch",
      tech_stack: [{ name: "React" }],
      constraints: ["Offline", "Cheap"],
      existing_phases: [],
    });
    fireEvent.click(screen.getByRole("button", { name: "Create selected phases" }));
    await waitFor(() => expect(dcToasts.success).toEqual(["Created 2 phases"]));
    expect(dcApi.created).toEqual([
      { project_id: "p1", name: "Core", description: "Base", phase_order: 1, acceptance_criteria: "a\nb", boundary: "", deliverables: '["API","CLI"]', dependencies: "[]" },
      { project_id: "p1", name: "UI", description: "Screens", phase_order: 2, acceptance_criteria: "", boundary: "", deliverables: "[]", dependencies: '["Core"]' },
    ]);
    expect(dcApi.tasks).toEqual([
      { phase_id: "new-1", name: "Model" },
      { phase_id: "new-1", name: "API" },
    ]);
  });

  it("after a failure part-way, a retry creates only the proposals still missing", async () => {
    let failures = 1;
    dcApi.failPhase = (body) => body.name === "UI" && failures-- > 0;
    const { refresh } = open(existing);
    fireEvent.click(await screen.findByRole("button", { name: "Generate" }));
    fireEvent.click(await screen.findByRole("button", { name: "Create selected phases" }));
    await waitFor(() => expect(dcToasts.error).toEqual(["API POST /api/v1/internal/phase: 500 boom"]));
    expect(dcApi.created.map((p) => p.name)).toEqual(["Core"]);
    // The host's refreshed list now holds the phase created before the failure.
    refresh([...existing, { id: "new-1", name: "Core", description: "Base", phase_order: 8 }]);
    fireEvent.click(screen.getByRole("button", { name: "Create selected phases" }));
    await waitFor(() => expect(dcToasts.success).toEqual(["Created 2 phases"]));
    expect(dcApi.created.map((p) => [p.name, p.phase_order])).toEqual([
      ["Core", 8],
      ["UI", 9],
    ]);
    expect(dcApi.tasks).toHaveLength(2);
  });

  it("appends after the highest number, and refuses an empty selection", async () => {
    open(existing);
    fireEvent.click(await screen.findByRole("button", { name: "Generate" }));
    await screen.findByRole("button", { name: "Create selected phases" });
    expect(dcApi.decomposeBodies[0].existing_phases).toEqual([
      { name: "One", description: "d1" },
      { name: "Two", description: "d2" },
      { name: "Seven", description: "d7" },
    ]);
    for (const name of ["Core", "UI"]) fireEvent.click(screen.getByRole("checkbox", { name: `Include phase ${name}` }));
    fireEvent.click(screen.getByRole("button", { name: "Create selected phases" }));
    expect(dcToasts.error).toEqual(["Select at least one phase."]);
    fireEvent.click(screen.getByRole("checkbox", { name: "Include phase UI" }));
    fireEvent.click(screen.getByRole("button", { name: "Create selected phases" }));
    await waitFor(() => expect(dcToasts.success).toEqual(["Created 1 phase"]));
    expect(dcApi.created.map((p) => p.phase_order)).toEqual([8]);
    expect(dcApi.deleted).toEqual([]);
  });

  it("asks before replacing every phase, and deletes only after creating", async () => {
    open(existing);
    fireEvent.click(await screen.findByRole("button", { name: "Replace all" }));
    fireEvent.click(screen.getByRole("button", { name: "Generate" }));
    await screen.findByRole("button", { name: "Create selected phases" });
    expect(dcApi.decomposeBodies[0].existing_phases).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "Create selected phases" }));
    expect(await screen.findByText("Replace all phases?")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(screen.queryByText("Replace all phases?")).toBeNull());
    expect(dcApi.created).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "Create selected phases" }));
    fireEvent.click(await screen.findByRole("button", { name: "Replace all" }));
    await waitFor(() => expect(dcToasts.success).toEqual(["Created 2 phases"]));
    expect(dcApi.created.map((p) => p.phase_order)).toEqual([1, 2]);
    expect(dcApi.deleted).toEqual(["old-1", "old-2", "old-7"]);
  });

  it("without a gateway says so and generates nothing", async () => {
    dcBridge.gateway = false;
    open();
    expect(await screen.findByText(/language-model service is not configured/)).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Generate" })).toBeNull();
    expect(dcApi.decomposeBodies).toEqual([]);
  });
});
