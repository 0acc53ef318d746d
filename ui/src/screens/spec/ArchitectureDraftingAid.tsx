// The architecture helper box under the architecture editor: drafts Markdown through the
// streamed conversation endpoint and inserts it into the document on request.
// (Placeholder; the streamed-helpers work fills it in.)
export interface ArchitectureDraftingAidProps {
  projectId: string | null;
  // The editor's current text, unsaved edits included.
  getDocument: () => string;
  // Appends the drafted text to the document.
  onInsert: (text: string) => void;
}

export function ArchitectureDraftingAid(props: ArchitectureDraftingAidProps) {
  void props;
  return null;
}
