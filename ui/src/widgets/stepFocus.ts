// Moving the focus into a step that replaced the content the focus was in. When a click or key
// press makes a wizard swap its content (the button pressed is gone with it), the browser leaves
// the focus on the page's body, and a keyboard or screen-reader user is lost. Each time the step
// changes, the focus goes to the new step's marked element (`data-step-focus`), else its first
// heading, else its first usable control, once that is shown (a step may show a wait first).
// Focus the user has put somewhere else is left alone.

import { useEffect, type RefObject } from "react";

const CONTROLS = 'button:not([disabled]), [role="button"]:not([aria-disabled="true"]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), a[href]';

function stepTarget(root: HTMLElement): HTMLElement | null {
  return root.querySelector<HTMLElement>("[data-step-focus]") ?? root.querySelector<HTMLElement>("h2, h3, h4") ?? root.querySelector<HTMLElement>(CONTROLS);
}

// True once nothing more is to be done: the focus is held elsewhere, or has been moved.
function moveFocus(root: HTMLElement): boolean {
  const active = document.activeElement;
  if (active && active !== document.body) return true;
  const target = stepTarget(root);
  if (!target) return false;
  // A heading takes the focus without joining the tab order.
  if (target.tabIndex < 0 && !target.hasAttribute("tabindex")) target.setAttribute("tabindex", "-1");
  target.focus();
  return true;
}

export function useStepFocus(ref: RefObject<HTMLElement>, step: string) {
  useEffect(() => {
    const root = ref.current;
    if (!root || moveFocus(root)) return;
    const observer = new MutationObserver(() => {
      if (moveFocus(root)) observer.disconnect();
    });
    // A control can also become usable where it was shown disabled.
    observer.observe(root, { childList: true, subtree: true, attributes: true, attributeFilter: ["disabled", "aria-disabled"] });
    return () => observer.disconnect();
  }, [ref, step]);
}
