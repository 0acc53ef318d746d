// The one query cache of the interface: data fresh for 30 s, one retry of a failed read after
// min(1000 × 2^attempt, 30000) ms, unused entries dropped after 5 minutes, stale entries
// refetched on mount, window focus and reconnection; writes never retried and never held: a
// write made while the application is away fails at once. A failed write whose meta carries
// `errorToast` shows an error toast: that text when it is a text, else the error's own message
// ("Something went wrong" for a failure that is not an error object). A write refused for want
// of disk space always shows the one thing the user can do about it (in one toast, whatever else
// the screen that made the write says of it), and a write that did not
// reach the application (or was cut off in flight) always says it was not saved (or may not have
// been), in a toast that stays until closed.

import { MutationCache, QueryClient } from "@tanstack/react-query";
import { showToast } from "../widgets/toast";
import { ApiError } from "./api";
import { AppUnreachableError, recordUnsavedWrite } from "./connection";
import { DISK_FULL_TEXT, isDiskFullAnswer } from "./errorText";

export const NOT_SAVED_TEXT = "Not saved: Quorvane is not running";
export const MAYBE_NOT_SAVED_TEXT = "Quorvane stopped before it answered: this change may not have been saved";

export const STALE_MS = 30_000;
export const GC_MS = 5 * 60_000;

export function retryDelay(attempt: number): number {
  return Math.min(1000 * 2 ** attempt, 30_000);
}

export { DISK_FULL_TEXT };

function isDiskFull(failure: unknown): boolean {
  return failure instanceof ApiError && isDiskFullAnswer(failure.status, failure.body);
}

export function errorToastText(errorToast: unknown, failure: unknown): string | null {
  if (isDiskFull(failure)) return DISK_FULL_TEXT;
  if (typeof errorToast === "string") return errorToast;
  if (!errorToast) return null;
  return failure instanceof Error ? failure.message : "Something went wrong";
}

export function createQueryClient(): QueryClient {
  const client: QueryClient = new QueryClient({
    mutationCache: new MutationCache({
      // Every write may add version events: the activity lists read them afresh.
      onSuccess: () => void client.invalidateQueries({ queryKey: ["versionEvents"] }),
      onError: (failure, _variables, _context, mutation) => {
        if (failure instanceof AppUnreachableError) {
          recordUnsavedWrite(failure);
          showToast.notSaved(failure.cutOff ? MAYBE_NOT_SAVED_TEXT : NOT_SAVED_TEXT);
          return;
        }
        const text = errorToastText(mutation.meta?.errorToast, failure);
        if (text !== null) showToast.error(text);
      },
    }),
    defaultOptions: {
      queries: {
        staleTime: STALE_MS,
        gcTime: GC_MS,
        retry: 1,
        retryDelay,
        refetchOnMount: true,
        refetchOnWindowFocus: true,
        refetchOnReconnect: true,
      },
      mutations: { retry: false, networkMode: "always" },
    },
  });
  return client;
}

export const queryClient = createQueryClient();
