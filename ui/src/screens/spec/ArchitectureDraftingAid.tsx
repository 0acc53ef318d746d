// The architecture helper box under the architecture editor: drafts Markdown through the
// streamed conversation endpoint and inserts it into the document on request. A run cannot be
// cancelled; one still going when the tab closes ends unseen.

import { useEffect, useRef, useState } from "react";
import { Sparkles } from "lucide-react";
import { noviCoderStreamUrl } from "../../client/endpoints";
import { readEventStream } from "../../client/eventStream";
import { failureText } from "../../client/logger";
import { Textarea } from "../../widgets/basics";
import { Button } from "../../widgets/button";
import { showToast } from "../../widgets/toast";
import { LlmOfflineNotice, newTurnId, useGatewayConfigured } from "../../widgets/copilot/llmAvailability";

export interface ArchitectureDraftingAidProps {
  projectId: string | null;
  // The editor's current text, unsaved edits included.
  getDocument: () => string;
  // Appends the drafted text to the document.
  onInsert: (text: string) => void;
}

export function draftingTurnBody(prompt: string, currentDocument: string) {
  return {
    feature: "nc_architecture_document",
    turn_id: newTurnId(),
    conversation_history: [],
    latest_message: prompt.trim(),
    current_step: "architecture",
    project_state: { current_document: currentDocument },
  };
}

export function ArchitectureDraftingAid({ projectId, getDocument, onInsert }: ArchitectureDraftingAidProps) {
  const gateway = useGatewayConfigured();
  const [prompt, setPrompt] = useState("");
  const [running, setRunning] = useState(false);
  const [preview, setPreview] = useState("");
  const [result, setResult] = useState("");
  // A run that outlives the box reports nothing.
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  async function generate() {
    if (!projectId || prompt.trim() === "" || running) return;
    setPreview("");
    setResult("");
    setRunning(true);
    try {
      await readEventStream(await noviCoderStreamUrl(), draftingTurnBody(prompt, getDocument()), {
        onText: (_delta, snapshot) => mounted.current && setPreview(snapshot),
        onDone: (payload) => {
          if (!mounted.current) return;
          if (payload.result) {
            setResult(payload.result);
            setPreview(payload.result);
          }
        },
        onError: (error) => mounted.current && showToast.error(`Helper failed: ${error.message}`),
      });
    } catch (failure) {
      if (mounted.current) showToast.error(`Helper failed: ${failureText(failure)}`);
    } finally {
      if (mounted.current) setRunning(false);
    }
  }

  function insert() {
    const text = result || preview;
    if (text.trim() === "") return;
    onInsert(text);
    setPreview("");
    setResult("");
    showToast.success("Inserted into editor");
  }

  return (
    <section aria-label="Architecture helper" className="space-y-2 rounded-md border p-3">
      <h3 className="flex items-center gap-2 text-sm font-semibold">
        <Sparkles className="h-4 w-4 text-primary" aria-hidden />
        Architecture helper
      </h3>
      {gateway === false ? (
        <LlmOfflineNotice />
      ) : (
        <>
          <Textarea
            value={prompt}
            onChange={(event) => setPrompt(event.target.value)}
            placeholder="Describe the architecture you want drafted or how to expand the current one…"
            aria-label="Architecture helper prompt"
            className="resize-none"
            rows={3}
          />
          <div className="flex gap-2">
            <Button size="sm" disabled={prompt.trim() === "" || running || gateway === null} onClick={() => void generate()}>
              {running ? "Generating…" : "Generate"}
            </Button>
            {preview !== "" && (
              <Button size="sm" variant="outline" disabled={running} onClick={insert}>
                Insert into editor
              </Button>
            )}
          </div>
          {preview !== "" && (
            <div data-testid="architecture-preview" className="max-h-[35vh] overflow-y-auto whitespace-pre-wrap rounded border bg-muted/40 p-2 text-sm">
              {preview}
            </div>
          )}
        </>
      )}
    </section>
  );
}
