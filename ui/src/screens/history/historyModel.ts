// The drift log's filter rules and the reading of a change's reasons.

export const CLASSIFICATIONS = ["drift", "unknown", "growth", "expected"] as const;
// The log opens on what needs the user: every classification's changes that wait for review
// (a change to a mapped file classed as growth waits as much as drift does).
export const INITIAL_CLASSIFICATIONS: string[] = [...CLASSIFICATIONS];
export const INITIAL_USER_ACTION = "pending";

// What an empty list says: "All clear" only when nothing at all waits for review; otherwise how
// many wait under other filters.
export function emptyDriftText(pendingReview: number | undefined): { clear: boolean; text: string } {
  if (pendingReview === 0) return { clear: true, text: "Nothing waits for review." };
  if (pendingReview === undefined) return { clear: false, text: "No change events match the current filters." };
  const waits = pendingReview === 1 ? "1 change waits" : `${pendingReview} changes wait`;
  return { clear: false, text: `No change events match the current filters; ${waits} for review.` };
}
export const USER_ACTIONS = [
  { value: null, label: "All" },
  { value: "pending", label: "Pending" },
  { value: "accepted", label: "Accepted" },
  { value: "dismissed", label: "Dismissed" },
  { value: "flagged", label: "Flagged" },
] as const;

// A click on an inactive classification appends it; on an active one removes it, unless it is
// the only one left.
export function toggleClassification(active: readonly string[], clicked: string): string[] {
  if (!active.includes(clicked)) return [...active, clicked];
  if (active.length === 1) return [...active];
  return active.filter((value) => value !== clicked);
}

export function changeReasons(text: string): string[] {
  try {
    const value: unknown = JSON.parse(text);
    return Array.isArray(value) ? value.filter((item): item is string => typeof item === "string") : [];
  } catch {
    return [];
  }
}

export const capitalise = (text: string) => text.charAt(0).toUpperCase() + text.slice(1);

export function classificationClass(classification: string): string {
  switch (classification) {
    case "drift":
      return "bg-red-600 text-white";
    case "growth":
      return "bg-blue-600 text-white";
    case "expected":
      return "bg-green-600 text-white";
    default:
      return "bg-gray-500 text-white";
  }
}
