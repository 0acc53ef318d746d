// Every web-storage key of the interface, and the readers that take them at page load. Values
// are texts; a missing value reads as null. Only the architecture font size is checked on read.

export const PROJECT_ID_KEY = "quorvane_project_id";
export const PROJECT_NAME_KEY = "quorvane_project_name";
export const WORKSPACE_ID_KEY = "quorvane_workspace_id";
export const WORKSPACE_NAME_KEY = "quorvane_workspace_name";
export const ARCHITECTURE_FONT_SIZE_KEY = "quorvane:architecture:fontSize";
// Session storage (this tab only): the page's session with the application's current run, so a
// reload stays connected (never the local token itself).
export const PAGE_SESSION_KEY = "quorvane:page-session";
// Where an older page kept the local token itself; removed at start.
export const BRIDGE_TOKEN_KEY = "quorvane:bridge-token";

export const needsAgentSetupKey = (projectId: string) => `quorvane:needs-agent-setup:${projectId}`;
export const agentWizardAutoOpenedKey = (projectId: string) => `quorvane:agent-wizard-auto-opened:${projectId}`;

export const DEFAULT_FONT_SIZE = 14;
export const MIN_FONT_SIZE = 8;
export const MAX_FONT_SIZE = 32;

// Storage may be missing or refuse access (private modes, sandboxed frames): reads give null and
// writes are dropped rather than breaking the screen that made them.
function local(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

function session(): Storage | null {
  try {
    return typeof sessionStorage === "undefined" ? null : sessionStorage;
  } catch {
    return null;
  }
}

function read(storage: Storage | null, key: string): string | null {
  try {
    return storage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function write(storage: Storage | null, key: string, value: string): void {
  try {
    storage?.setItem(key, value);
  } catch {
    // full or refused: the value lives only in memory
  }
}

function remove(storage: Storage | null, key: string): void {
  try {
    storage?.removeItem(key);
  } catch {
    // refused: nothing to do
  }
}

export const readLocal = (key: string) => read(local(), key);
export const writeLocal = (key: string, value: string) => write(local(), key, value);
export const removeLocal = (key: string) => remove(local(), key);
export const readSession = (key: string) => read(session(), key);
export const writeSession = (key: string, value: string) => write(session(), key, value);
export const removeSession = (key: string) => remove(session(), key);

// A whole decimal number from 8 to 32; anything else (missing, not a number, out of range,
// fractional) reads as 14.
export function parseFontSize(value: string | null): number {
  if (value === null || !/^\s*\d+\s*$/.test(value)) return DEFAULT_FONT_SIZE;
  const size = Number(value);
  return size >= MIN_FONT_SIZE && size <= MAX_FONT_SIZE ? size : DEFAULT_FONT_SIZE;
}

export function readArchitectureFontSize(): number {
  return parseFontSize(readLocal(ARCHITECTURE_FONT_SIZE_KEY));
}

export function writeArchitectureFontSize(size: number): void {
  writeLocal(ARCHITECTURE_FONT_SIZE_KEY, String(parseFontSize(String(size))));
}
