// The page's root: the page-wide error boundary, the shared query cache, the shell and the toast
// area (outside the shell, so toasts show on every screen).

import { QueryClientProvider } from "@tanstack/react-query";
import { queryClient } from "./client/queryClient";
import { Toaster } from "./widgets/toast";
import { AppShell } from "./shell/AppShell";
import { RenderBoundary } from "./shell/errors";

export function App() {
  return (
    <RenderBoundary scope="page">
      <QueryClientProvider client={queryClient}>
        <AppShell />
        <Toaster />
      </QueryClientProvider>
    </RenderBoundary>
  );
}
