/// <reference types="vitest" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import { execSync } from "node:child_process";
import { compressBuild } from "./build/compress";

// The short commit id the page shows as its build: the builder's QUORVANE_BUILD_COMMIT, else
// the checkout's HEAD, else "unknown" (a build outside a checkout).
function buildCommit(): string {
  const given = process.env.QUORVANE_BUILD_COMMIT;
  if (given && /^[0-9a-f]{7,40}$/i.test(given)) return given.slice(0, 12).toLowerCase();
  try {
    return execSync("git rev-parse --short=12 HEAD", { stdio: ["ignore", "pipe", "ignore"] }).toString().trim();
  } catch {
    return "unknown";
  }
}

// The built page is served by the application from ui/dist: "/" and "/index.html" give the
// page, "/assets/*" everything else, so every asset goes under assets/. Nothing is loaded from
// outside the machine; fonts and icons are bundled. Asset names carry a hash of their content
// (the application lets browsers keep them for good), and every file worth it is stored
// compressed beside itself.
export default defineConfig({
  plugins: [react(), compressBuild()],
  base: "/",
  define: { __BUILD_COMMIT__: JSON.stringify(buildCommit()) },
  build: {
    outDir: "dist",
    assetsDir: "assets",
    emptyOutDir: true,
    sourcemap: false,
    // The gzip sizes vite would print beside each chunk cost a compression pass over the whole
    // build; the compression step below reports the real compressed totals once.
    reportCompressedSize: false,
    // In kB. The editor's chunk (Monaco, about 3 MB minified) is one library that loads only with
    // the screens that show an editor; the limit sits above it so that a build prints nothing a
    // reader should act on, and still warns when any chunk grows past it.
    chunkSizeWarningLimit: 3500,
  },
  test: {
    environment: "jsdom",
    include: ["tests/unit/**/*.test.{ts,tsx}"],
    setupFiles: ["tests/unit/setup.ts"],
    pool: "threads",
    poolOptions: { threads: { maxThreads: 2, minThreads: 1 } },
  },
});
