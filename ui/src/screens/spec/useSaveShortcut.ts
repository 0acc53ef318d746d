// Ctrl+S saves the tab that is shown, wherever the focus is (the editors included), and the
// browser's own "save page" never opens. The listener runs in the capture phase so an editor
// that handles keys itself cannot swallow it first.

import { useEffect, useRef } from "react";

export function useSaveShortcut(save: () => void): void {
  const latest = useRef(save);
  latest.current = save;
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.ctrlKey && !event.altKey && !event.metaKey && event.key === "s") {
        event.preventDefault();
        latest.current();
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);
}
