// The guided flow's two links to the rest of the page, made once when the page starts: the New
// Project dialog's guided start, and sign-out ending the conversation. The flow's session store
// comes with the Novi Coder panel's code, which the first paint does not wait for; so the links
// reach the store only when it is needed. A guided start made before the panel was ever shown
// fetches it first (once the application has proven itself, as the panel does), so the typed name is
// not lost; a sign-out before the store was ever loaded has no conversation to end.

import { failureText, logger } from "../client/logger";
import { afterProof } from "../client/pageSession";
import { setGuidedProjectStarter } from "../stores/guidedProjectStart";
import type { useNoviCoderSession } from "../screens/novicoder/sessionStore";
import { registerSignOutCleanup } from "../stores/auth";
import { isPanelLoaded } from "./panels";

export type GuidedSession = typeof useNoviCoderSession;

const loadGuidedSession = (): Promise<GuidedSession> => import("../screens/novicoder/sessionStore").then((module) => module.useNoviCoderSession);

export function connectGuidedFlow(load: () => Promise<GuidedSession> = loadGuidedSession): void {
  let session: Promise<GuidedSession> | null = null;
  // Code the panel already brought is not fetched again, so it needs no answering application.
  const reach = () => (session ??= isPanelLoaded("novicoder") ? load() : afterProof().then(load));
  const failed = (what: string) => (failure: unknown) => {
    session = null;
    logger.error("ui::novicoder", what, { error: failureText(failure) });
  };

  setGuidedProjectStarter((name) => {
    reach().then((store) => store.getState().startNewProject(name), failed("guided project start failed: the guided flow did not load"));
  });
  registerSignOutCleanup(() => {
    if (session === null && !isPanelLoaded("novicoder")) return;
    reach().then((store) => store.getState().resetSession(), failed("sign-out could not end the guided conversation"));
  });
}
