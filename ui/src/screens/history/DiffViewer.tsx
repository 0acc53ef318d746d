// The side-by-side comparison of an old and a new text in the bundled code editor: read-only,
// dark, with line numbers and word wrap, no folding, no overview map and no scrolling past the
// end. Loaded on first use with the editor itself.
//
// Closing it detaches the two texts from the editor before anything is disposed: the editor
// component disposes the texts before the editor otherwise, and the editor then throws
// "TextModel got disposed before DiffEditorWidget model got reset".

import { useLayoutEffect, useRef } from "react";
import { DiffEditor, type DiffOnMount } from "@monaco-editor/react";
import "../../widgets/monaco";
import { Skeleton } from "../../widgets/basics";
import { EDITOR_ATTRIBUTE } from "../../shell/catalogue";

export interface DiffViewerProps {
  oldText?: string | null;
  newText?: string | null;
  language?: string;
  height?: string;
}

type MountedDiff = Parameters<DiffOnMount>[0];

export function DiffViewer({ oldText, newText, language = "plaintext", height = "min(60vh, 600px)" }: DiffViewerProps) {
  const mounted = useRef<MountedDiff | null>(null);
  // A layout effect's clean-up runs before the editor component's own.
  useLayoutEffect(
    () => () => {
      const editor = mounted.current;
      mounted.current = null;
      if (!editor) return;
      const texts = editor.getModel();
      editor.setModel(null);
      texts?.original.dispose();
      texts?.modified.dispose();
    },
    [],
  );
  return (
    <div {...{ [EDITOR_ATTRIBUTE]: "" }} style={{ height }} className="overflow-hidden rounded-md border" data-testid="diff-viewer">
      <DiffEditor
        height="100%"
        language={language}
        theme="vs-dark"
        original={oldText ?? ""}
        modified={newText ?? ""}
        keepCurrentOriginalModel
        keepCurrentModifiedModel
        onMount={(editor) => {
          mounted.current = editor;
        }}
        loading={
          <div className="flex w-full flex-col gap-2 p-3">
            <Skeleton className="h-4 w-3/4" />
            <Skeleton className="h-4 w-2/3" />
            <Skeleton className="h-4 w-1/2" />
          </div>
        }
        options={{
          readOnly: true,
          originalEditable: false,
          renderSideBySide: true,
          enableSplitViewResizing: true,
          lineNumbers: "on",
          wordWrap: "on",
          diffWordWrap: "on",
          folding: false,
          minimap: { enabled: false },
          scrollBeyondLastLine: false,
        }}
      />
    </div>
  );
}

export default DiffViewer;
