// Choosing a folder: the desktop's own folder dialog through `select_project_directory`, and,
// where the desktop has none (a headless machine, no dialog program), the listing that the
// page's own folder chooser walks through (`list_subfolders`).

import { invokeCommand } from "./bridge";
import { readFolderListing, type FolderListing } from "./records";

export type { FolderListing };

// The shell's refusal when it has no folder dialog to show.
export const NO_FOLDER_DIALOG = "no folder dialog on this desktop";

// The folders directly inside `path` (the home folder when none is given), hidden ones only
// when asked. Rejects with the command's text for a path that is not a folder.
export function listSubfolders(path?: string, showHidden = false): Promise<FolderListing> {
  return invokeCommand("list_subfolders", { path: path ?? null, showHidden }).then(readFolderListing);
}

// What the desktop's folder dialog gave: a path, a cancel (null), or that there is no dialog.
export type DialogChoice = { kind: "chosen"; path: string } | { kind: "cancelled" } | { kind: "no-dialog" };

// Rejects with the command's text on any other failure.
export async function chooseWithDesktopDialog(): Promise<DialogChoice> {
  try {
    const path = await invokeCommand<string | null>("select_project_directory");
    return path ? { kind: "chosen", path } : { kind: "cancelled" };
  } catch (failure) {
    if (String(failure).includes(NO_FOLDER_DIALOG)) return { kind: "no-dialog" };
    throw failure;
  }
}

// The path of a folder inside `parent`.
export function childPath(parent: string, name: string): string {
  return parent.endsWith("/") ? `${parent}${name}` : `${parent}/${name}`;
}
