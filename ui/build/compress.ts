// Compresses the built files once, at build time, so the application serves them without
// compressing anything per request: beside each text file worth it ("x.js") go "x.js.br" and
// "x.js.gz", written with Node's own zlib (no native dependency). The application picks the
// copy a request's Accept-Encoding admits.

import { readdir, readFile, stat, writeFile } from "node:fs/promises";
import { join, resolve } from "node:path";
import { promisify } from "node:util";
import { brotliCompress, constants, gzip } from "node:zlib";
import type { Plugin, ResolvedConfig } from "vite";

const brotli = promisify(brotliCompress);
const gzipAsync = promisify(gzip);

// Text and fonts compress well; images already compressed do not.
export const COMPRESSED_EXTENSIONS = [".js", ".mjs", ".css", ".html", ".svg", ".json", ".txt", ".ttf", ".wasm"];
// Below this the headers cost more than the saving.
export const MIN_BYTES = 1024;

async function filesUnder(folder: string): Promise<string[]> {
  const entries = await readdir(folder, { withFileTypes: true });
  const nested = await Promise.all(
    entries.map((entry) => {
      const path = join(folder, entry.name);
      if (entry.isDirectory()) return filesUnder(path);
      return Promise.resolve(entry.isFile() ? [path] : []);
    }),
  );
  return nested.flat();
}

export function worthCompressing(path: string, size: number): boolean {
  return size >= MIN_BYTES && COMPRESSED_EXTENSIONS.some((extension) => path.endsWith(extension));
}

// Writes the two compressed copies of every file worth it under `folder`; a copy that would not
// be smaller than the file is not written.
export async function compressFolder(folder: string): Promise<{ files: number; bytes: number; gzip: number; brotli: number }> {
  const totals = { files: 0, bytes: 0, gzip: 0, brotli: 0 };
  const files = await filesUnder(folder);
  await Promise.all(
    files.map(async (path) => {
      const size = (await stat(path)).size;
      if (!worthCompressing(path, size)) return;
      const bytes = await readFile(path);
      const [gz, br] = await Promise.all([
        gzipAsync(bytes, { level: 9 }),
        brotli(bytes, {
          params: {
            [constants.BROTLI_PARAM_QUALITY]: constants.BROTLI_MAX_QUALITY,
            [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length,
            [constants.BROTLI_PARAM_MODE]: path.endsWith(".ttf") ? constants.BROTLI_MODE_FONT : constants.BROTLI_MODE_TEXT,
          },
        }),
      ]);
      totals.files += 1;
      totals.bytes += bytes.length;
      if (gz.length < bytes.length) {
        await writeFile(`${path}.gz`, gz);
        totals.gzip += gz.length;
      }
      if (br.length < bytes.length) {
        await writeFile(`${path}.br`, br);
        totals.brotli += br.length;
      }
    }),
  );
  return totals;
}

export function compressBuild(): Plugin {
  let config: ResolvedConfig;
  return {
    name: "quorvane-compress",
    apply: "build",
    configResolved(resolved) {
      config = resolved;
    },
    async closeBundle() {
      const folder = resolve(config.root, config.build.outDir);
      const totals = await compressFolder(folder);
      config.logger.info(
        `compressed ${totals.files} files: ${(totals.bytes / 1024).toFixed(0)} KiB → gzip ${(totals.gzip / 1024).toFixed(0)} KiB, brotli ${(totals.brotli / 1024).toFixed(0)} KiB`,
      );
    },
  };
}
