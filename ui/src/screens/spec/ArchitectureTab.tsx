// The Architecture tab: the project's architecture document in the bundled code editor, with a
// Markdown toolbar, a font size kept in local storage, Save (button or Ctrl+S) and the drafting
// helper below. The text is filled once per project; a document that failed to load offers a
// retry instead of an editor, so a save never writes an empty text over the stored one.

import { useCallback, useEffect, useRef, useState } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import Editor from "@monaco-editor/react";
import {
  AArrowDown,
  AArrowUp,
  Bold,
  Code,
  Heading1,
  Heading2,
  Heading3,
  Italic,
  Link,
  List,
  ListOrdered,
  Quote,
  Save,
  SquareCode,
  Underline,
  type LucideIcon,
} from "lucide-react";
import "../../widgets/monaco";
import type { monaco } from "../../widgets/monaco";
import { queries } from "../../client/queries";
import { mutations } from "./mutations";
import { failureText, logger } from "../../client/logger";
import { EDITOR_ATTRIBUTE } from "../../shell/catalogue";
import { readArchitectureFontSize, writeArchitectureFontSize } from "../../stores/storageKeys";
import { Button } from "../../widgets/button";
import { Separator, Skeleton } from "../../widgets/basics";
import { QueryErrorState } from "../../widgets/states";
import { showToast } from "../../widgets/toast";
import { ArchitectureDraftingAid } from "./ArchitectureDraftingAid";
import { TOOLBAR_ACTIONS, appendDraft, applyToolbarAction, stepFontSize, type ToolbarAction } from "./markdownToolbar";
import { useSaveShortcut } from "./useSaveShortcut";

const ICONS: Record<ToolbarAction, LucideIcon> = {
  Bold,
  Italic,
  Underline,
  "Heading 1": Heading1,
  "Heading 2": Heading2,
  "Heading 3": Heading3,
  "Bullet list": List,
  "Numbered list": ListOrdered,
  Quote,
  "Inline code": Code,
  "Code block": SquareCode,
  Link,
};

type CodeEditor = monaco.editor.IStandaloneCodeEditor;

export function ArchitectureTab({ projectId }: { projectId: string }) {
  const qc = useQueryClient();
  const architecture = useQuery(queries.architecture(projectId));
  const save = useMutation(mutations(qc).updateArchitecture);
  // The editor owns the text once filled (a controlled value would race the user's typing);
  // the ref follows it for saves made before the editor has mounted.
  const [initialText, setInitialText] = useState("");
  const [filled, setFilled] = useState(false);
  const filledFor = useRef<string | null>(null);
  const [fontSize, setFontSize] = useState(readArchitectureFontSize);
  const editorRef = useRef<CodeEditor | null>(null);
  const textRef = useRef("");

  useEffect(() => {
    if (!architecture.data || filledFor.current === projectId) return;
    const content = typeof architecture.data.content === "string" ? architecture.data.content : "";
    textRef.current = content;
    setInitialText(content);
    filledFor.current = projectId;
    setFilled(true);
  }, [architecture.data, projectId]);

  const doSave = useCallback(() => {
    if (!filledFor.current) return;
    const content = editorRef.current?.getValue() ?? textRef.current;
    save.mutate(
      { projectId, content },
      {
        onSuccess: () => showToast.success("Architecture saved"),
        onError: (failure) => {
          logger.error("ui::architecture", "architecture save failed", { project_id: projectId, error: failureText(failure) });
          showToast.error(`Save failed: ${failureText(failure)}`);
        },
      },
    );
  }, [projectId, save]);

  useSaveShortcut(doSave);

  const format = (action: ToolbarAction) => {
    const editor = editorRef.current;
    const model = editor?.getModel();
    const selection = editor?.getSelection();
    if (!editor || !model || !selection) return;
    editor.executeEdits("architecture-toolbar", [
      { range: selection, text: applyToolbarAction(action, model.getValueInRange(selection)), forceMoveMarkers: true },
    ]);
    editor.focus();
  };

  const changeFont = (delta: number) => {
    const next = stepFontSize(fontSize, delta);
    setFontSize(next);
    writeArchitectureFontSize(next);
  };

  const insertDraft = useCallback((draft: string) => {
    const next = appendDraft(editorRef.current?.getValue() ?? textRef.current, draft);
    textRef.current = next;
    editorRef.current?.setValue(next);
  }, []);

  if (architecture.isError && !filled) {
    return (
      <div className="p-6">
        <QueryErrorState message="Couldn't load the architecture document." onRetry={() => void architecture.refetch()} />
      </div>
    );
  }
  if (!filled) {
    return (
      <div className="flex flex-col gap-4 p-6">
        <Skeleton className="h-10 w-full" />
        <Skeleton className="h-96 w-full" />
      </div>
    );
  }

  return (
    <div className="flex flex-col gap-3 p-6">
      <div className="flex items-center justify-between">
        <h2 className="text-xl font-semibold">Architecture Document</h2>
        <Button onClick={doSave} disabled={save.isPending}>
          <Save className="h-4 w-4" /> {save.isPending ? "Saving..." : "Save"}
        </Button>
      </div>
      <div className="flex flex-wrap items-center gap-1" role="toolbar" aria-label="Formatting">
        {TOOLBAR_ACTIONS.map((action) => {
          const Icon = ICONS[action];
          return (
            <Button key={action} variant="ghost" size="icon" title={action} aria-label={action} onClick={() => format(action)}>
              <Icon className="h-4 w-4" />
            </Button>
          );
        })}
        <Separator orientation="vertical" className="mx-1 h-6" />
        <Button variant="ghost" size="icon" title="Decrease font size" aria-label="Decrease font size" onClick={() => changeFont(-1)}>
          <AArrowDown className="h-4 w-4" />
        </Button>
        <Button variant="ghost" size="icon" title="Increase font size" aria-label="Increase font size" onClick={() => changeFont(1)}>
          <AArrowUp className="h-4 w-4" />
        </Button>
      </div>
      <div {...{ [EDITOR_ATTRIBUTE]: "" }} className="min-h-[420px] overflow-hidden rounded-md border" style={{ height: "max(420px, 55vh)" }} data-testid="architecture-editor">
        <Editor
          height="100%"
          language="markdown"
          theme="vs-dark"
          defaultValue={initialText}
          onChange={(value) => {
            textRef.current = value ?? "";
          }}
          onMount={(editor) => {
            editorRef.current = editor;
          }}
          loading={<Skeleton className="h-full w-full" />}
          options={{
            lineNumbers: "on",
            wordWrap: "on",
            minimap: { enabled: false },
            scrollBeyondLastLine: false,
            fontFamily: "system-ui, -apple-system, sans-serif",
            fontSize,
          }}
        />
      </div>
      <ArchitectureDraftingAid projectId={projectId} getDocument={() => editorRef.current?.getValue() ?? textRef.current} onInsert={insertDraft} />
    </div>
  );
}
