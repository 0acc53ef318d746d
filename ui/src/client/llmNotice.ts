// What a failed language-model turn does beyond its own screen: an expired session shows a
// toast and signs the user out; every other code is left to the caller.

import { showToast } from "../widgets/toast";
import { useAuthStore } from "../stores/auth";
import { queryClient } from "./queryClient";

export function notifyLlmError(code?: string | null): void {
  if (code !== "UNAUTHORIZED") return;
  showToast.error("Session expired — please sign in again.");
  useAuthStore.getState().clearSession();
  queryClient.clear();
}
