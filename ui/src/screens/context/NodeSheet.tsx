// The node sheet: the form of a new or an existing context node in a side sheet, with the form
// copilot beside it on request. The form is re-created for each node (the caller keys it), so
// another node never shows stale values.

import { useState } from "react";
import { useMutation, useQueryClient } from "@tanstack/react-query";
import { mutations } from "./mutations";
import { Button } from "../../widgets/button";
import { Input, Label, Textarea } from "../../widgets/basics";
import { CompactSelect } from "../../widgets/compactSelect";
import { Sheet } from "../../widgets/overlays";
import { showToast } from "../../widgets/toast";
import { FormCopilotPanel } from "../../widgets/copilot/FormCopilotPanel";
import { NODE_TYPES, NODE_UPDATE_KEY, SCOPE_LEVELS } from "./contextModel";
import type { ContextNode } from "../../client/records";

const options = (values: readonly string[]) => values.map((value) => ({ value, label: value }));

export interface NodeForm {
  name: string;
  type: string;
  scope_level: string;
  scope_name: string;
  content: string;
}

export function nodeForm(node: ContextNode | null): NodeForm {
  return {
    name: node?.name ?? "",
    type: node?.type || "rule",
    scope_level: node?.scope_level || "project",
    scope_name: node?.scope_name ?? "",
    content: node?.content ?? "",
  };
}

export function NodeSheet({ projectId, node, onClose }: { projectId: string; node: ContextNode | null; onClose: () => void }) {
  const qc = useQueryClient();
  const all = mutations(qc);
  const create = useMutation(all.createContextNode);
  const update = useMutation({ ...all.updateContextNode, mutationKey: NODE_UPDATE_KEY });
  const [form, setForm] = useState<NodeForm>(() => nodeForm(node));
  const [copilotOpen, setCopilotOpen] = useState(false);
  const set = (key: keyof NodeForm) => (value: string) => setForm((old) => ({ ...old, [key]: value }));

  const submit = () => {
    if (form.name.trim().length === 0) return;
    const onError = (failure: Error) => showToast.error(failure.message);
    if (node) {
      update.mutate(
        { id: node.id, body: { ...form } },
        {
          onSuccess: () => {
            onClose();
            showToast.success("Node updated");
          },
          onError,
        },
      );
    } else {
      create.mutate(
        { project_id: projectId, ...form },
        {
          onSuccess: () => {
            onClose();
            showToast.success("Node created");
          },
          onError,
        },
      );
    }
  };

  return (
    <Sheet
      open
      onOpenChange={(open) => !open && onClose()}
      onClose={onClose}
      title={node ? "Edit Node" : "New Context Node"}
      copilot={{
        open: copilotOpen,
        onToggle: () => setCopilotOpen((open) => !open),
        pane: <FormCopilotPanel context="context_node" formState={{ ...form }} />,
      }}
    >
      <div className="flex flex-col gap-3">
        <Label htmlFor="node-name">Name</Label>
        <Input id="node-name" placeholder="e.g. auth-rules" value={form.name} onChange={(e) => set("name")(e.target.value)} />
        <div className="grid grid-cols-2 gap-3">
          <div className="flex flex-col gap-2">
            <Label>Type</Label>
            <CompactSelect aria-label="Type" value={form.type} options={options(NODE_TYPES)} onChange={set("type")} />
            {form.type === "rule" && (
              <p className="text-xs text-muted-foreground">
                Rule nodes inform your agent's context (they flow through the MCP project context), but do not yet drive the
                watcher's drift classification.
              </p>
            )}
          </div>
          <div className="flex flex-col gap-2">
            <Label>Scope Level</Label>
            <CompactSelect aria-label="Scope Level" value={form.scope_level} options={options(SCOPE_LEVELS)} onChange={set("scope_level")} />
          </div>
        </div>
        <Label htmlFor="node-scope-name">Scope Name</Label>
        <Input
          id="node-scope-name"
          placeholder="e.g. auth, payments (blank for project)"
          value={form.scope_name}
          onChange={(e) => set("scope_name")(e.target.value)}
        />
        <Label htmlFor="node-content">Content</Label>
        <Textarea id="node-content" rows={4} placeholder="Node content..." value={form.content} onChange={(e) => set("content")(e.target.value)} />
        <div className="flex gap-2">
          <Button onClick={submit} disabled={create.isPending || update.isPending}>
            {node ? "Save Changes" : "Create Node"}
          </Button>
          <Button variant="outline" onClick={onClose}>
            Cancel
          </Button>
        </div>
      </div>
    </Sheet>
  );
}
