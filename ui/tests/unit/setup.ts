import { afterEach, vi } from "vitest";
import { resetConnectionForTests } from "../../src/client/connection";

// Suites that need no DOM (`// @vitest-environment node`) do not load the DOM testing library:
// loading it (React DOM with it) is most of such a suite's start, paid once per file.
const dom = typeof document === "undefined" ? undefined : await import("@testing-library/react");

// The page's session hand-shake is pageSession.test.ts's subject; everywhere else a call carries
// a fixed session, with no hand-shake before it, and code loaded later loads at once.
export const TEST_PAGE_SESSION = "5e".repeat(32);
vi.mock("../../src/client/pageSession", async (importOriginal) => {
  const actual = await importOriginal<typeof import("../../src/client/pageSession")>();
  return {
    ...actual,
    withPageSession: async (headers: Record<string, string>) => {
      headers[actual.PAGE_SESSION_HEADER] = "5e".repeat(32);
      return headers;
    },
    afterProof: async () => {},
    loadAfterProof: <T,>(load: () => Promise<T>) => load,
  };
});

afterEach(() => {
  dom?.cleanup();
  resetConnectionForTests();
  // Suites that need no DOM run without web storage.
  if (typeof localStorage !== "undefined") localStorage.clear();
  if (typeof sessionStorage !== "undefined") sessionStorage.clear();
});
