// The architecture editor's Markdown toolbar: each button turns the selected text (possibly
// empty) into its formatted form, and the font size steps by one within 8..32.

import { MAX_FONT_SIZE, MIN_FONT_SIZE } from "../../stores/storageKeys";

export type ToolbarAction =
  | "Bold"
  | "Italic"
  | "Underline"
  | "Heading 1"
  | "Heading 2"
  | "Heading 3"
  | "Bullet list"
  | "Numbered list"
  | "Quote"
  | "Inline code"
  | "Code block"
  | "Link";

export const TOOLBAR_ACTIONS: readonly ToolbarAction[] = [
  "Bold",
  "Italic",
  "Underline",
  "Heading 1",
  "Heading 2",
  "Heading 3",
  "Bullet list",
  "Numbered list",
  "Quote",
  "Inline code",
  "Code block",
  "Link",
];

const eachLine = (text: string, prefix: (index: number) => string) =>
  text
    .split("\n")
    .map((line, index) => prefix(index) + line)
    .join("\n");

export function applyToolbarAction(action: ToolbarAction, selected: string): string {
  switch (action) {
    case "Bold":
      return `**${selected}**`;
    case "Italic":
      return `*${selected}*`;
    case "Underline":
      return `<u>${selected}</u>`;
    case "Heading 1":
      return `# ${selected}`;
    case "Heading 2":
      return `## ${selected}`;
    case "Heading 3":
      return `### ${selected}`;
    case "Bullet list":
      return eachLine(selected, () => "- ");
    case "Numbered list":
      return eachLine(selected, (index) => `${index + 1}. `);
    case "Quote":
      return eachLine(selected, () => "> ");
    case "Inline code":
      return `\`${selected}\``;
    case "Code block":
      return "```\n" + selected + "\n```";
    case "Link":
      return `[${selected}](url)`;
  }
}

export function stepFontSize(size: number, delta: number): number {
  return Math.min(MAX_FONT_SIZE, Math.max(MIN_FONT_SIZE, size + delta));
}

// The drafted text appended to the document: a blank document is replaced by it, any other gets
// an empty line and then the text.
export function appendDraft(document: string, draft: string): string {
  return document.trim().length === 0 ? draft : `${document}\n\n${draft}`;
}
