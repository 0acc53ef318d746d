// The Spec Editor panel: the "Spec" tab (the project record's specification fields) and the
// "Architecture" tab (the architecture document). The tab is the panel's own, "Spec" each time
// the panel opens, and only the selected tab exists, so switching discards unsaved edits.

import { lazy, Suspense, useState } from "react";
import { loadAfterProof } from "../../client/pageSession";
import { useProjectStore } from "../../stores/stores";
import { Skeleton } from "../../widgets/basics";
import { Tabs, TabsContent, TabsList, TabsTrigger } from "../../widgets/selection";
import { SpecTab } from "./SpecTab";

// The code editor is large; it is fetched the first time the Architecture tab is shown.
const ArchitectureTab = lazy(loadAfterProof(() => import("./ArchitectureTab").then((m) => ({ default: m.ArchitectureTab }))));

export function SpecPanel() {
  const projectId = useProjectStore((s) => s.projectId);
  const [tab, setTab] = useState("spec");
  return (
    <Tabs value={tab} onValueChange={setTab} className="flex flex-col">
      <div className="px-6 pt-4">
        <TabsList>
          <TabsTrigger value="spec">Spec</TabsTrigger>
          <TabsTrigger value="architecture">Architecture</TabsTrigger>
        </TabsList>
      </div>
      <TabsContent value="spec">
        {projectId ? <SpecTab key={projectId} projectId={projectId} /> : <NoProject />}
      </TabsContent>
      <TabsContent value="architecture">
        {projectId ? (
          <Suspense fallback={<Skeleton className="m-6 h-96" />}>
            <ArchitectureTab key={projectId} projectId={projectId} />
          </Suspense>
        ) : (
          <NoProject />
        )}
      </TabsContent>
    </Tabs>
  );
}

function NoProject() {
  return <p className="p-6 text-sm text-muted-foreground">No project selected.</p>;
}
