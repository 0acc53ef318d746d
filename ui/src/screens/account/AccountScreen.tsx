// The account screen: who is signed in (with sign-out), how sign-in is configured when it is
// not, the exact build (copied to the clipboard on request), and application updates.

import { useState } from "react";
import { AlertCircle, Check, CheckCircle2, CloudDownload, Copy, Info, Loader2, LogOut, RefreshCw, User } from "lucide-react";
import { Channel, invokeCommand } from "../../client/bridge";
import { failureText, logger } from "../../client/logger";
import { readUpdateRecord, type UpdateRecord } from "../../client/records";
import { useAuthStore } from "../../stores/auth";
import { useHealthStore } from "../../stores/stores";
import { Card, CardContent, CardHeader, CardTitle, Separator } from "../../widgets/basics";
import { Button } from "../../widgets/button";
import { showToast } from "../../widgets/toast";
import { APP_VERSION, BUILD_COMMIT, RELEASE_COHORT } from "../../shell/buildInfo";

export function buildInfoText(): string {
  return `Quorvane v${APP_VERSION} (commit ${BUILD_COMMIT})`;
}

export function AboutCard() {
  const [copied, setCopied] = useState(false);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(buildInfoText());
      setCopied(true);
      showToast.success("Copied build info to clipboard");
      setTimeout(() => setCopied(false), 1500);
    } catch (failure) {
      logger.error("ui::about", "clipboard write failed", { error: failureText(failure) });
      showToast.error("Could not copy build info");
    }
  };
  return (
    <Card>
      <CardHeader className="flex flex-row items-center gap-2 space-y-0">
        <Info className="h-4 w-4" aria-hidden />
        <CardTitle>About</CardTitle>
      </CardHeader>
      <CardContent className="flex flex-col gap-1">
        <p className="text-sm">Quorvane v{APP_VERSION}</p>
        <p className="font-mono text-xs text-muted-foreground">Build {BUILD_COMMIT}</p>
        {RELEASE_COHORT && <p className="font-mono text-xs text-muted-foreground">Cohort: {RELEASE_COHORT}</p>}
        <Button variant="outline" size="sm" className="mt-2 w-fit" aria-label="Copy version + commit to clipboard" onClick={() => void copy()}>
          {copied ? <Check className="h-4 w-4" aria-hidden /> : <Copy className="h-4 w-4" aria-hidden />}
          Copy version + commit
        </Button>
      </CardContent>
    </Card>
  );
}

export type UpdateStatus = "idle" | "checking" | "available" | "uptodate" | "installing" | "error" | "unconfigured";

export type { UpdateRecord };

type ProgressMessage = { event: "Started"; data: { contentLength: number | null } } | { event: "Progress"; data: { chunkLength: number; downloaded: number } } | { event: "Finished" };

export function progressWidth(downloaded: number, total: number | null): { percent: number; pulsing: boolean } {
  if (total === null || !(total > 0)) return { percent: 100, pulsing: true };
  return { percent: Math.min(100, Math.round((downloaded / total) * 100)), pulsing: false };
}

// The application's answer when it has no release manifest address to check against.
export const UPDATES_NOT_CONFIGURED = "update checks are not configured";

export function SoftwareUpdateCard() {
  const [status, setStatus] = useState<UpdateStatus>("idle");
  const [update, setUpdate] = useState<UpdateRecord | null>(null);
  const [confirmOpen, setConfirmOpen] = useState(false);
  const [progress, setProgress] = useState<{ downloaded: number; total: number | null }>({ downloaded: 0, total: null });
  const [errorText, setErrorText] = useState<string | null>(null);

  const check = async () => {
    setStatus("checking");
    setErrorText(null);
    setConfirmOpen(false);
    try {
      const found = readUpdateRecord(await invokeCommand("check_for_update"));
      setUpdate(found);
      setStatus(found ? "available" : "uptodate");
    } catch (failure) {
      // Without an update address nothing was checked: said plainly, not as a failure.
      if (failureText(failure) === UPDATES_NOT_CONFIGURED) {
        setStatus("unconfigured");
        return;
      }
      setErrorText(failureText(failure));
      setStatus("error");
      logger.error("ui::updater", "check_for_update failed", { error: failureText(failure) });
    }
  };

  const install = async () => {
    setConfirmOpen(false);
    setStatus("installing");
    setProgress({ downloaded: 0, total: null });
    setErrorText(null);
    const channel = new Channel<ProgressMessage>();
    channel.onmessage = (message) => {
      if (message.event === "Started") setProgress({ downloaded: 0, total: message.data?.contentLength ?? null });
      else if (message.event === "Progress") setProgress((previous) => ({ ...previous, downloaded: message.data.downloaded }));
    };
    try {
      await invokeCommand("install_update", { onEvent: channel });
    } catch (failure) {
      setErrorText(failureText(failure));
      setStatus("error");
      logger.error("ui::updater", "install_update failed", { error: failureText(failure) });
    }
  };

  const bar = progressWidth(progress.downloaded, progress.total);
  return (
    <Card>
      <CardHeader className="flex flex-row items-center gap-2 space-y-0">
        <CloudDownload className="h-4 w-4" aria-hidden />
        <CardTitle>Software Updates</CardTitle>
      </CardHeader>
      <CardContent className="flex flex-col gap-3 text-sm">
        <p>Quorvane v{update?.currentVersion ?? APP_VERSION}</p>
        {status === "uptodate" && (
          <p className="flex items-center gap-2">
            <CheckCircle2 className="h-4 w-4 text-emerald-600" aria-hidden />
            You&apos;re up to date.
          </p>
        )}
        {status === "unconfigured" && (
          <p className="flex items-center gap-2 text-muted-foreground" role="status">
            <AlertCircle className="h-4 w-4" aria-hidden />
            Update checks are not configured for this build, so no check was made.
          </p>
        )}
        {status === "available" && update && (
          <div className="flex flex-col gap-2">
            <p>
              Update available: <span className="font-medium">v{update.version}</span>
            </p>
            {update.notes && <pre className="max-h-40 overflow-auto whitespace-pre-wrap rounded bg-muted p-2 text-xs text-muted-foreground">{update.notes}</pre>}
          </div>
        )}
        {status === "installing" && (
          <div className="flex flex-col gap-2">
            <p className="flex items-center gap-2">
              <Loader2 className="h-4 w-4 animate-spin" aria-hidden />
              Downloading update… Quorvane will restart automatically when it&apos;s ready.
            </p>
            <div className="h-2 w-full rounded bg-muted">
              <div data-testid="update-progress-bar" className={`h-2 rounded bg-primary ${bar.pulsing ? "animate-pulse" : ""}`} style={{ width: `${bar.percent}%` }} />
            </div>
          </div>
        )}
        {status === "error" && errorText !== null && (
          <p className="flex items-center gap-2 text-destructive">
            <AlertCircle className="h-4 w-4" aria-hidden />
            Couldn&apos;t complete the update: {errorText}
          </p>
        )}
        {confirmOpen && update ? (
          <div className="flex flex-col gap-2 rounded-md border p-3">
            <p>This downloads and installs v{update.version}, then closes and reopens Quorvane. Continue?</p>
            <div className="flex gap-2">
              <Button size="sm" onClick={() => void install()}>
                Confirm &amp; restart
              </Button>
              <Button size="sm" variant="outline" onClick={() => setConfirmOpen(false)}>
                Cancel
              </Button>
            </div>
          </div>
        ) : (
          status !== "installing" && (
            <div className="flex gap-2">
              {status === "available" && (
                <Button size="sm" onClick={() => setConfirmOpen(true)}>
                  <CloudDownload className="h-4 w-4" aria-hidden />
                  Install &amp; Restart
                </Button>
              )}
              <Button size="sm" variant="outline" disabled={status === "checking"} onClick={() => void check()}>
                {status === "checking" ? <Loader2 className="h-4 w-4 animate-spin" aria-hidden /> : <RefreshCw className="h-4 w-4" aria-hidden />}
                {status === "checking" ? "Checking…" : "Check for updates"}
              </Button>
            </div>
          )
        )}
      </CardContent>
    </Card>
  );
}

export function AccountScreen() {
  const account = useAuthStore((s) => s.account);
  const isAuthenticated = useAuthStore((s) => s.isAuthenticated);
  const logout = useAuthStore((s) => s.logout);
  const clerkConfigured = useHealthStore((s) => s.clerkConfigured);
  return (
    <div className="mx-auto flex max-w-3xl flex-col gap-4 p-6">
      <div className="flex items-center gap-2">
        <User className="h-5 w-5" aria-hidden />
        <h2 className="text-xl font-semibold">Account</h2>
      </div>
      {isAuthenticated && (
        <Card>
          <CardHeader>
            <CardTitle>Account Details</CardTitle>
          </CardHeader>
          <CardContent className="flex items-center justify-between">
            <span className="text-sm">{account?.email}</span>
            <Button variant="outline" size="sm" onClick={() => void logout()}>
              <LogOut className="h-4 w-4" aria-hidden />
              Logout
            </Button>
          </CardContent>
        </Card>
      )}
      {clerkConfigured === false && (
        <Card>
          <CardHeader>
            <CardTitle>Sign-in not configured</CardTitle>
          </CardHeader>
          <CardContent className="flex flex-col gap-2 text-sm">
            <p>Quorvane runs locally without an account: every local feature works. Features that need the cloud gateway say &quot;sign-in not configured&quot; where they are offered.</p>
            <p>
              To enable sign-in, start Quorvane with <code className="font-mono">QUORVANE_CLERK_FRONTEND_API</code> and{" "}
              <code className="font-mono">QUORVANE_CLERK_OAUTH_CLIENT_ID</code> set, and <code className="font-mono">QUORVANE_GATEWAY_URL</code> for the
              gateway.
            </p>
          </CardContent>
        </Card>
      )}
      <Separator />
      <p className="text-sm text-muted-foreground">Manage your projects from the Projects panel (Alt+Shift+P).</p>
      <AboutCard />
      <SoftwareUpdateCard />
    </div>
  );
}
