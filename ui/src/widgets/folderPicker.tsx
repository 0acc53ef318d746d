// Picking a folder wherever the interface needs one. "Browse" asks the desktop for its own
// folder dialog; where the desktop has none, the page's own chooser opens instead: it starts in
// the home folder, lists the folders inside the one shown (hidden ones on request), goes into a
// folder on click and up to the parent with "Up", and "Choose this folder" hands the shown
// folder's path on. A cancel, in either, changes nothing.

import { useCallback, useEffect, useRef, useState, type RefObject } from "react";
import { ArrowUp, Folder } from "lucide-react";
import { childPath, chooseWithDesktopDialog, listSubfolders, type FolderListing } from "../client/folders";
import { Button } from "./button";
import { Checkbox, Label, ScrollArea } from "./basics";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "./overlays";

export interface FolderChooserProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  onChoose: (path: string) => void;
  title?: string;
  // Where the focus goes back to when the chooser closes. A chooser opened after an await (the
  // desktop had no dialog of its own) has no opener of its own to go back to.
  returnFocus?: RefObject<HTMLElement>;
}

export function FolderChooser({ open, onOpenChange, onChoose, title = "Choose a folder", returnFocus }: FolderChooserProps) {
  const [listing, setListing] = useState<FolderListing | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [showHidden, setShowHidden] = useState(false);
  const [loading, setLoading] = useState(false);
  // Only the newest listing asked for is shown, whatever order the answers come in.
  const latest = useRef(0);

  const show = useCallback(async (path: string | undefined, hidden: boolean) => {
    const request = ++latest.current;
    setLoading(true);
    try {
      const next = await listSubfolders(path, hidden);
      if (request !== latest.current) return;
      setListing(next);
      setError(null);
    } catch (failure) {
      if (request !== latest.current) return;
      setError(String(failure));
    } finally {
      if (request === latest.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    if (!open) {
      latest.current++;
      setListing(null);
      setError(null);
      return;
    }
    // Opening starts at home; a change of the hidden toggle reloads where the user is (below).
    void show(undefined, showHidden);
    // Only opening starts over at home; the hidden toggle's own reload (below) keeps the place.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, show]);

  const toggleHidden = (checked: boolean) => {
    setShowHidden(checked);
    void show(listing?.path, checked);
  };

  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent
        onCloseAutoFocus={(event) => {
          const target = returnFocus?.current;
          if (!target || !target.isConnected) return;
          event.preventDefault();
          target.focus();
        }}
      >
        <DialogHeader>
          <DialogTitle>{title}</DialogTitle>
          <DialogDescription data-testid="folder-chooser-path" className="break-all font-mono">
            {listing?.path ?? "…"}
          </DialogDescription>
        </DialogHeader>
        <div className="flex items-center justify-between gap-2">
          <Button
            type="button"
            variant="outline"
            size="sm"
            disabled={!listing?.parent || loading}
            onClick={() => listing?.parent && void show(listing.parent, showHidden)}
          >
            <ArrowUp className="h-4 w-4" /> Up
          </Button>
          <div className="flex items-center gap-2">
            <Checkbox id="folder-chooser-hidden" checked={showHidden} onCheckedChange={(value) => toggleHidden(value === true)} />
            <Label htmlFor="folder-chooser-hidden">Show hidden folders</Label>
          </div>
        </div>
        {error && (
          <p role="alert" className="text-sm text-destructive">
            {error}
          </p>
        )}
        <ScrollArea className="h-64 rounded border">
          <ul aria-label="Folders" className="p-1">
            {listing?.folders.map((name) => (
              <li key={name}>
                <button
                  type="button"
                  className="flex w-full items-center gap-2 rounded px-2 py-1 text-left text-sm hover:bg-accent"
                  disabled={loading}
                  onClick={() => listing && void show(childPath(listing.path, name), showHidden)}
                >
                  <Folder className="h-4 w-4 shrink-0" /> {name}
                </button>
              </li>
            ))}
          </ul>
          {listing && listing.folders.length === 0 && <p className="p-2 text-sm text-muted-foreground">No folders here.</p>}
        </ScrollArea>
        <DialogFooter>
          <Button type="button" variant="outline" onClick={() => onOpenChange(false)}>
            Cancel
          </Button>
          <Button type="button" disabled={!listing || loading} onClick={() => listing && onChoose(listing.path)}>
            Choose this folder
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

export interface FolderBrowseButtonProps {
  onPick: (path: string) => void;
  // The desktop's dialog could not be shown (the caller reports it, e.g. "Failed to open folder picker").
  onError?: (failure: unknown) => void;
  disabled?: boolean;
  label?: string;
}

export function FolderBrowseButton({ onPick, onError, disabled, label = "Browse" }: FolderBrowseButtonProps) {
  const [chooserOpen, setChooserOpen] = useState(false);
  const [asking, setAsking] = useState(false);

  const browse = async () => {
    setAsking(true);
    try {
      const choice = await chooseWithDesktopDialog();
      if (choice.kind === "chosen") onPick(choice.path);
      else if (choice.kind === "no-dialog") setChooserOpen(true);
    } catch (failure) {
      onError?.(failure);
    } finally {
      setAsking(false);
    }
  };

  return (
    <>
      <Button type="button" variant="outline" disabled={disabled || asking} onClick={() => void browse()}>
        <Folder className="h-4 w-4" /> {label}
      </Button>
      <FolderChooser
        open={chooserOpen}
        onOpenChange={setChooserOpen}
        onChoose={(path) => {
          setChooserOpen(false);
          onPick(path);
        }}
      />
    </>
  );
}
