// The code editor component, bundled with the page: the editor's own module is handed to the
// React wrapper (so it never fetches a loader from elsewhere) and its one worker is a file of
// this build, started from the page's own origin, which the page's content-security policy
// allows, once the server there has proven itself since the connection was last lost. Only the Markdown language is registered; the diff view needs no other.

import * as monaco from "monaco-editor/editor/editor.api";
import "monaco-editor/languages/definitions/markdown/register";
// A few editing features beyond the core: find and replace, word-wise moves, clipboard actions.
import "monaco-editor/editor/contrib/find/browser/findController";
import "monaco-editor/editor/contrib/wordOperations/browser/wordOperations";
import "monaco-editor/editor/contrib/clipboard/browser/clipboard";
// The icon font of the editor's gutters and widgets (a file of this build, not the package's
// exported entry points, which list no style sheets).
import "../../node_modules/monaco-editor/esm/vs/base/browser/ui/codicons/codicon/codicon.css";
import EditorWorker from "monaco-editor/editor/editor.worker?worker";
import { loader } from "@monaco-editor/react";
import { afterProof } from "../client/pageSession";

declare global {
  interface Window {
    MonacoEnvironment?: { getWorker: (workerId: string, label: string) => Promise<Worker> | Worker };
  }
}

window.MonacoEnvironment = { getWorker: () => afterProof().then(() => new EditorWorker()) };
loader.config({ monaco });

export { monaco };
