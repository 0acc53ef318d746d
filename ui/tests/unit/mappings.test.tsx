// The file mappings card: a pattern stored before patterns were checked says beside its row why it
// governs no file, and a sound one says nothing.
import { describe, expect, it } from "vitest";
import { render, screen, within } from "@testing-library/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { MappingsCard } from "../../src/screens/context/GraphCards";
import { readContextNode } from "../../src/client/records";
import { readFileMapping } from "../../src/screens/context/records";

describe("the file mappings card", () => {
  it("names the fault of a stored pattern that can never work, beside its row only", () => {
    const nodes = [readContextNode({ id: "n1", name: "api-rules", scope_level: "project", type: "rule" })];
    const mappings = [
      readFileMapping({ id: "m1", context_node_id: "n1", glob_pattern: "src/[db", pattern_fault: "unclosed character class; missing ']'" }),
      readFileMapping({ id: "m2", context_node_id: "n1", glob_pattern: "src/**" }),
    ];
    render(
      <QueryClientProvider client={new QueryClient()}>
        <MappingsCard projectId="p1" nodes={nodes} mappings={mappings} />
      </QueryClientProvider>,
    );
    const [bad, good] = screen.getAllByTestId("mapping-row");
    expect(within(bad).getByTestId("mapping-fault").textContent).toBe(
      "This pattern governs no file: unclosed character class; missing ']'. Delete it and map the files again.",
    );
    expect(within(good).queryByTestId("mapping-fault")).toBeNull();
  });
});
