import { afterEach } from "vitest";
import { cleanup } from "@testing-library/react";
import { resetConnectionForTests } from "../../src/client/connection";

afterEach(() => {
  cleanup();
  resetConnectionForTests();
  // Suites that need no DOM run without web storage.
  if (typeof localStorage !== "undefined") localStorage.clear();
  if (typeof sessionStorage !== "undefined") sessionStorage.clear();
});
