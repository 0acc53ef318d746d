// How a refused request reads to a person: one sentence built from what the service said, never
// the route, the status code or the answer's JSON (those go to the log, where a developer reads
// them). Every error a screen shows passes through here by way of `ApiError.message`.

const ROUTE = /(?:https?:\/\/\S+)?\/api\/v\d+\/\S*/g;
const STATUS = /\b(?:HTTP|status)\s*\d{3}\b/gi;

// The service's own words from an answer: `{"error":{"message":…}}`, `{"error":"…"}`,
// `{"message":…}`, or a short plain-text body; "" when there are none a person could read.
export function serviceWords(body: unknown): string {
  let said = "";
  if (typeof body === "string") {
    const trimmed = body.trim();
    if (trimmed.length > 0 && trimmed.length <= 300 && !/^[[{<]/.test(trimmed)) said = trimmed;
  } else if (body && typeof body === "object") {
    const record = body as { error?: unknown; message?: unknown };
    const error = record.error;
    if (typeof error === "string") said = error;
    else if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") {
      said = (error as { message: string }).message;
    } else if (typeof record.message === "string") said = record.message;
  }
  return sentence(said);
}

// A service message as a sentence: no route, no status code, nothing from a JSON text on; a
// capital first letter and a closing full stop. "" when nothing readable is left.
export function sentence(text: string): string {
  let cleaned = text;
  const json = cleaned.search(/[{[]\s*"/);
  if (json >= 0) cleaned = cleaned.slice(0, json);
  cleaned = cleaned.replace(ROUTE, "").replace(STATUS, "").replace(/\s+/g, " ").trim();
  cleaned = cleaned.replace(/[\s:;,–—-]+$/, "").trim();
  if (!/[\p{L}]/u.test(cleaned)) return "";
  cleaned = cleaned.charAt(0).toUpperCase() + cleaned.slice(1);
  return /[.!?]$/.test(cleaned) ? cleaned : `${cleaned}.`;
}

export const GATEWAY_MISSING_TEXT =
  "This needs the language-model service, which is not configured. Start Quorvane with a gateway (QUORVANE_GATEWAY_URL) to use it.";

// A write refused for want of disk space: what the user can do about it, whatever the service's
// own words were (a database's "disk is full" tells them less).
export const DISK_FULL_TEXT = "The disk is full. Free disk space, then try again.";

export function isDiskFullAnswer(status: number, body: unknown): boolean {
  if (status !== 507 || !body || typeof body !== "object") return false;
  const error = (body as { error?: unknown }).error;
  return !!error && typeof error === "object" && (error as { code?: unknown }).code === "DISK_FULL";
}

function lowerFirst(text: string): string {
  return text.charAt(0).toLowerCase() + text.slice(1);
}

// The sentence a screen shows for a request the service refused with `status` and `body`.
export function refusalText(status: number, body: unknown): string {
  if (isDiskFullAnswer(status, body)) return DISK_FULL_TEXT;
  const said = serviceWords(body);
  if (status === 503) {
    if (/not configured|no gateway|gateway.*(missing|unset)/i.test(said)) return GATEWAY_MISSING_TEXT;
    return said
      ? `A service this needs is unavailable right now (${lowerFirst(said).replace(/\.$/, "")}). Please try again in a moment.`
      : "A service this needs is unavailable right now. Please try again in a moment.";
  }
  if (status === 501) return "This is not available in this version of Quorvane.";
  if (status === 401) return said || "Quorvane did not accept this page's session. Reload the page and try again.";
  if (status === 403) return said || "Quorvane does not allow this.";
  if (status === 404) return said || "What this refers to no longer exists. Reload and try again.";
  if (status === 409) return said || "This was changed elsewhere in the meantime. Reload and try again.";
  if (status === 413) return "This is too large for Quorvane to accept.";
  if (status >= 400 && status < 500) return said || "Quorvane could not accept this request.";
  if (status >= 500) return said ? `Quorvane could not finish this: ${lowerFirst(said)}` : "Something went wrong inside Quorvane. Please try again.";
  return said || "The request failed.";
}
