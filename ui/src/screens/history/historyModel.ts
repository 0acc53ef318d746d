// The drift log's filter rules and the reading of a change's reasons.

export const CLASSIFICATIONS = ["drift", "unknown", "growth", "expected"] as const;
export const INITIAL_CLASSIFICATIONS = ["drift", "unknown"];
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
