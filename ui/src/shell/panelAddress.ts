// The screen shown is kept in the page's address (the fragment's "panel" member, beside nothing
// else the page needs there), so a reload (F5) opens the screen the user was on, not the Dashboard.
// The address is replaced, not pushed: switching screens adds no history entries.

import { useUiStore } from "../stores/stores";
import { PANELS } from "./catalogue";

const KEY = "panel";

function fragmentParams(hash: string): URLSearchParams {
  return new URLSearchParams(hash.startsWith("#") ? hash.slice(1) : hash);
}

// The known panel the fragment names, or null.
export function panelFromAddress(hash: string): string | null {
  const named = fragmentParams(hash).get(KEY);
  return named && PANELS.some((entry) => entry.id === named) ? named : null;
}

const FIRST_PANEL = "dashboard";

// The fragment naming `panel`, every other member kept; the first screen, the Dashboard, needs no
// name (the address stays bare).
export function fragmentWithPanel(hash: string, panel: string): string {
  const params = fragmentParams(hash);
  if (panel === FIRST_PANEL) params.delete(KEY);
  else params.set(KEY, panel);
  const rest = params.toString();
  return rest ? `#${rest}` : "";
}

// Opens the panel the address names and keeps the address following the shown panel. Runs
// after the launch token has left the address. Answers the function that stops it.
export function followPanelInAddress(): () => void {
  if (typeof window === "undefined") return () => {};
  const fromAddress = panelFromAddress(window.location.hash);
  if (fromAddress) useUiStore.getState().setActivePanel(fromAddress);
  const write = (panel: string) => {
    const { pathname, search, hash } = window.location;
    if (fragmentWithPanel(hash, panel) === hash) return;
    try {
      window.history.replaceState(window.history.state, "", pathname + search + fragmentWithPanel(hash, panel));
    } catch {
      // an address that cannot be rewritten: the screen is simply not kept across a reload
    }
  };
  write(useUiStore.getState().activePanel);
  const stop = useUiStore.subscribe((state, before) => {
    if (state.activePanel !== before.activePanel) write(state.activePanel);
  });
  // An address edited by hand (or a fragment link) switches the screen too.
  const onHash = () => {
    const named = panelFromAddress(window.location.hash);
    if (named && named !== useUiStore.getState().activePanel) useUiStore.getState().setActivePanel(named);
  };
  window.addEventListener("hashchange", onHash);
  return () => {
    stop();
    window.removeEventListener("hashchange", onHash);
  };
}
