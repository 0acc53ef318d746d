// The first step: the project's connected folder with its last scan and a (re-)scan, or, with
// none connected, the choice of a folder to connect and scan (the desktop's folder dialog, or
// the page's own chooser where the desktop has none).

import { useRef, useState } from "react";
import { CheckCircle2, Folder, Loader2, ScanLine } from "lucide-react";
import { chooseWithDesktopDialog } from "../../client/folders";
import { failureText } from "../../client/logger";
import { Card, CardContent } from "../../widgets/basics";
import { Button } from "../../widgets/button";
import { FolderChooser } from "../../widgets/folderPicker";
import { formatDateTime } from "../../widgets/format";
import { showToast } from "../../widgets/toast";

export function ConnectStep({
  repo,
  connecting,
  scanning,
  onConnect,
  onRescan,
}: {
  repo: { path: string; last_scanned_at: string | null } | null;
  connecting: boolean;
  scanning: boolean;
  onConnect: (path: string) => Promise<void>;
  onRescan: () => Promise<void>;
}) {
  const [chooserOpen, setChooserOpen] = useState(false);
  const selectButton = useRef<HTMLButtonElement>(null);

  const startConnect = async () => {
    try {
      const choice = await chooseWithDesktopDialog();
      if (choice.kind === "chosen") await onConnect(choice.path);
      else if (choice.kind === "no-dialog") setChooserOpen(true);
    } catch (failure) {
      showToast.error(failureText(failure, "Failed to connect repository"));
    }
  };

  return (
    <>
      {repo ? (
        <Card>
          <CardContent className="flex items-center gap-4 p-6 text-sm">
            <CheckCircle2 className="h-6 w-6 text-emerald-600" />
            <div className="flex-1">
              <div className="font-mono">{repo.path}</div>
              {repo.last_scanned_at && <div className="text-muted-foreground">Last scan: {formatDateTime(repo.last_scanned_at)}</div>}
            </div>
            <Button disabled={scanning} onClick={() => void onRescan()}>
              <ScanLine className="h-4 w-4" /> {repo.last_scanned_at ? "Re-scan" : "Start Scan"}
            </Button>
          </CardContent>
        </Card>
      ) : (
        <Card className="cursor-pointer" onClick={() => void startConnect()}>
          <CardContent className="flex flex-col items-center gap-3 p-10 text-sm">
            <Folder className="h-12 w-12 text-muted-foreground" />
            <p>Select a project folder to scan</p>
            <Button ref={selectButton} disabled={connecting}>
              {connecting && <Loader2 className="h-4 w-4 animate-spin" />} Select Folder
            </Button>
          </CardContent>
        </Card>
      )}
      <FolderChooser
        returnFocus={selectButton}
        open={chooserOpen}
        onOpenChange={setChooserOpen}
        onChoose={(path) => {
          setChooserOpen(false);
          void onConnect(path);
        }}
      />
    </>
  );
}
