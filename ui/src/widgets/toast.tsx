// Toasts: one area in the bottom-right corner; kinds plain, success, warning and error; a title,
// an optional description and action; 4 s unless a duration is given; at most three at once; a
// full disk one toast however many parts of the page report it.

import type { ReactNode } from "react";
import { Toaster as SonnerToaster, toast } from "sonner";
import { isReachableNow } from "../client/connection";
import { DISK_FULL_TEXT } from "../client/errorText";

export const TOAST_DURATION_MS = 4000;
export const MAX_TOASTS = 3;

export interface ToastOptions {
  description?: ReactNode;
  action?: { label: string; onClick: () => void };
  duration?: number;
}

export const showToast = {
  plain: (title: string, options?: ToastOptions) => toast(title, options),
  success: (title: string, options?: ToastOptions) => toast.success(title, options),
  warning: (title: string, options?: ToastOptions) => toast.warning(title, options),
  // While the application is not running the shell says so once; failures that follow from it
  // are not toasted one by one.
  error: (title: string, options?: ToastOptions) => (isReachableNow() ? toast.error(...oneToastPerFailure(title, options)) : undefined),
  // A change the user made that the application did not keep: shown whatever the connection's
  // state, until the user closes it.
  notSaved: (title: string, options?: ToastOptions) => toast.error(title, { duration: Infinity, ...options }),
};

// A full disk is told once: the write's own toast and the screen's (which may put its own words
// before the sentence) are one toast with the one sentence.
function oneToastPerFailure(title: string, options?: ToastOptions): [string, (ToastOptions & { id?: string })?] {
  if (!title.includes(DISK_FULL_TEXT)) return [title, options];
  return [DISK_FULL_TEXT, { ...options, id: "disk-full" }];
}

export function Toaster() {
  return (
    <SonnerToaster
      position="bottom-right"
      duration={TOAST_DURATION_MS}
      visibleToasts={MAX_TOASTS}
      closeButton
      richColors
      toastOptions={{ className: "text-sm" }}
    />
  );
}
