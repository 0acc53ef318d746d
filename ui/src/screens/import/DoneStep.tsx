// The last step: what the apply did, the ways on (the Context Editor, the Dashboard), and the
// hook commands the repository brought, none of which runs until the user accepts it here.

import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { AlertTriangle, CheckCircle2 } from "lucide-react";
import { queries } from "./queries";
import { mutations } from "./mutations";
import { failureText } from "../../client/logger";
import { useUiStore } from "../../stores/stores";
import { Badge, Card, CardContent } from "../../widgets/basics";
import { Button } from "../../widgets/button";
import { showToast } from "../../widgets/toast";

// The hook commands the repository's Claude settings carried: none runs until accepted here.
function SeededHooks({ projectId }: { projectId: string }) {
  const qc = useQueryClient();
  const seeded = useQuery(queries.seededHooks(projectId));
  const update = useMutation(mutations(qc).updateHook);
  const hooks = seeded.data ?? [];
  if (hooks.length === 0) return null;
  const accept = async (id: string) => {
    try {
      await update.mutateAsync({ id, body: { active: true } });
    } catch (failure) {
      showToast.error(failureText(failure, "Couldn't accept the hook"));
    }
  };
  return (
    <Card className="w-full max-w-2xl">
      <CardContent className="flex flex-col gap-3 p-4">
        <div className="flex items-center gap-2">
          <AlertTriangle className="h-4 w-4 text-yellow-500" />
          <span className="font-medium">Hooks from the repository ({hooks.length}) — inactive until you accept them</span>
        </div>
        <p className="text-xs text-muted-foreground">
          These commands came with the repository's Claude settings. Read each one before accepting it: an accepted hook runs
          on your machine whenever its agent event fires.
        </p>
        {hooks.map((hook) => (
          <div key={hook.id} className="flex flex-col gap-1 rounded-md border p-2" data-testid="seeded-hook">
            <div className="flex items-center gap-2">
              <Badge variant="outline">{hook.trigger_event}</Badge>
              {hook.tool_filter && <Badge variant="secondary">{hook.tool_filter}</Badge>}
              <span className="text-sm">{hook.name}</span>
              <Button className="ml-auto" size="sm" disabled={update.isPending} onClick={() => void accept(hook.id)}>
                Accept
              </Button>
            </div>
            <code className="whitespace-pre-wrap break-all rounded bg-muted p-1 font-mono text-xs">{hook.action}</code>
          </div>
        ))}
      </CardContent>
    </Card>
  );
}

export function DoneStep({ projectId, appliedText }: { projectId: string; appliedText: string | null }) {
  const setActivePanel = useUiStore((s) => s.setActivePanel);
  return (
    <div className="flex flex-col items-center gap-2 p-10 text-sm">
      <CheckCircle2 className="h-14 w-14 text-emerald-600" />
      <h3 className="text-lg font-medium">Import Complete</h3>
      <p className="text-muted-foreground">{appliedText ?? "Items have been applied to the Knowledge Graph."}</p>
      <div className="flex flex-wrap justify-center gap-2">
        <Button onClick={() => setActivePanel("context-editor")}>Open the Context Editor</Button>
        <Button variant="outline" onClick={() => setActivePanel("dashboard")}>
          Go to the Dashboard
        </Button>
      </div>
      <SeededHooks projectId={projectId} />
    </div>
  );
}
