// The import wizard: connect a folder as the project's repository, scan it into reviewable
// items and knowledge gaps, optionally deepen chosen gaps with the language model, review the
// items one by one or category by category, and apply the accepted ones to the knowledge graph.
// Its state lives only while the panel is shown, and belongs to one project: choosing another
// project starts the wizard afresh for that one.

import { useRef } from "react";
import { Folder } from "lucide-react";
import { useProjectStore } from "../../stores/stores";
import { Badge } from "../../widgets/basics";
import { useGatewayConfigured } from "../../widgets/copilot/llmAvailability";
import { ConnectStep } from "./ConnectStep";
import { DoneStep } from "./DoneStep";
import { GapsStep } from "./GapsStep";
import { ReviewModeStep } from "./ReviewModeStep";
import { DeveloperReview, GuidedReview } from "./ReviewStep";
import { useImportFlow } from "./useImportFlow";
import { Working } from "./Working";
import { useStepFocus } from "../../widgets/stepFocus";

function ImportWizard({ projectId }: { projectId: string }) {
  const { flow, dispatch, repo, pending, all, connecting, scanning, connectFolder, rescan, runApply } = useImportFlow(projectId);
  // Asked when the page opens, so the gaps step knows it when shown.
  const gateway = useGatewayConfigured();
  // The review's content is replaced too once its last pending item is decided.
  const stepRef = useRef<HTMLDivElement>(null);
  useStepFocus(stepRef, flow.step === "review" ? `review:${pending.length === 0}` : flow.step);

  const body = () => {
    switch (flow.step) {
      case "connect":
        return <ConnectStep repo={repo} connecting={connecting} scanning={scanning} onConnect={connectFolder} onRescan={rescan} />;
      case "scanning":
        return <Working text="Scanning repository..." />;
      case "gaps":
        return <GapsStep projectId={projectId} scanId={flow.scanId} gateway={gateway} onContinue={() => dispatch({ type: "review-mode" })} />;
      case "review-mode":
        return <ReviewModeStep onChoose={(mode) => dispatch({ type: "mode-chosen", mode })} />;
      case "review":
        return flow.mode === "guided" ? (
          <GuidedReview
            all={all}
            categoryIndex={flow.categoryIndex}
            onBack={() => dispatch({ type: "category-back" })}
            onNext={() => dispatch({ type: "category-next" })}
            onApply={runApply}
          />
        ) : (
          <DeveloperReview pending={pending} all={all} onApply={runApply} />
        );
      case "applying":
        return <Working text="Applying to Knowledge Graph..." />;
      case "done":
        return <DoneStep projectId={projectId} appliedText={flow.appliedText} />;
    }
  };

  return (
    <div className="flex flex-col gap-4 p-6">
      <div className="flex items-center gap-2">
        <Folder className="h-5 w-5" />
        <h2 className="text-xl font-semibold">Project Import</h2>
        {repo && <Badge variant="secondary" className="font-mono">{repo.path}</Badge>}
      </div>
      <div ref={stepRef} className="flex flex-col gap-4">
        {body()}
      </div>
    </div>
  );
}

export function ProjectImport() {
  const projectId = useProjectStore((s) => s.projectId);
  if (!projectId) return <p className="p-6 text-sm text-muted-foreground">No project selected.</p>;
  return <ImportWizard key={projectId} projectId={projectId} />;
}
