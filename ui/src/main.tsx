import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { capturePageToken } from "./client/pageSession";
import { startCrashReporter } from "./shell/crashReporter";
import { connectGuidedFlow } from "./shell/guidedFlow";
import { followPanelInAddress } from "./shell/panelAddress";
import { useAuthStore } from "./stores/auth";
import "./index.css";

// The page's entry, run once: the token leaves the address bar first of all; then the screen the
// address names is opened (a reload stays on its screen), the crash reporter starts, the guided
// flow is connected to the New Project dialog and to sign-out, the stored session is checked (the
// page does not wait for it) and the interface is mounted.
export function startInterface(): void {
  capturePageToken();
  followPanelInAddress();
  startCrashReporter();
  connectGuidedFlow();
  const auth = useAuthStore.getState();
  auth.setLoading(true);
  void auth.validateSession().finally(() => useAuthStore.getState().setLoading(false));
  const root = document.getElementById("root");
  if (!root) throw new Error("Root element not found");
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}

startInterface();
