// The sign-in screen the gate shows while sign-in is configured and no session is established.
// The sign-in itself runs in the backend (the browser flow); its outcome arrives as events.
// Where the backend can open no browser (a headless machine), it answers the sign-in address
// instead, and the screen shows it for the user to open; the flow completes as usual.

import { useEffect, useState } from "react";
import { AlertTriangle } from "lucide-react";
import { invokeCommand } from "../client/bridge";
import { openExternal } from "../client/api";
import { useAuthErrorStore } from "../stores/stores";
import { Button } from "../widgets/button";
import { Card, CardContent } from "../widgets/basics";
import { SIGN_UP_URL, SUPPORT_EMAIL } from "./buildInfo";
import { readHealthStatus } from "../client/records";

// The address the sign-in command answered when it could open no browser; only http(s).
export function signInAddress(answer: unknown): string | null {
  if (typeof answer !== "object" || answer === null) return null;
  const url = (answer as { sign_in_url?: unknown }).sign_in_url;
  return typeof url === "string" && /^https?:\/\//i.test(url) ? url : null;
}

export function SignInScreen() {
  // Unknown until the backend answers, which counts as configured.
  const [configured, setConfigured] = useState<boolean | null>(null);
  const [ownError, setOwnError] = useState<string | null>(null);
  const [address, setAddress] = useState<string | null>(null);
  const authError = useAuthErrorStore((s) => s.error);

  useEffect(() => {
    let live = true;
    invokeCommand("get_health_status").then(
      (status) => live && setConfigured(readHealthStatus(status).clerk_configured),
      () => live && setConfigured(false),
    );
    return () => {
      live = false;
    };
  }, []);

  const signIn = async () => {
    useAuthErrorStore.getState().clearError();
    setOwnError(null);
    setAddress(null);
    try {
      setAddress(signInAddress(await invokeCommand("clerk_oauth_login")));
    } catch (failure) {
      setOwnError(typeof failure === "string" ? failure : "Sign-in failed. Please try again.");
    }
  };

  return (
    <div className="flex h-screen w-screen items-center justify-center">
      <div className="flex w-full max-w-sm flex-col gap-4">
        <div className="text-center">
          <h1 className="text-3xl font-bold">Quorvane</h1>
          <p className="text-sm text-muted-foreground">Sign in to continue</p>
        </div>
        <Card>
          <CardContent className="flex flex-col gap-3 pt-6">
            {configured === false && (
              <div className="flex items-start gap-2 rounded-md border border-destructive/50 p-3 text-sm text-destructive">
                <AlertTriangle className="mt-0.5 h-4 w-4 shrink-0" aria-hidden />
                <span>Auth not configured. Set QUORVANE_CLERK_FRONTEND_API to enable login.</span>
              </div>
            )}
            {authError && (
              <div role="alert" className="flex items-start gap-2 rounded-md border border-destructive/50 p-3 text-sm text-destructive">
                <AlertTriangle className="mt-0.5 h-4 w-4 shrink-0" aria-hidden />
                <div>
                  <p className="font-bold">Sign-in failed</p>
                  <p>
                    {authError}. Please try again or contact <a href={`mailto:${SUPPORT_EMAIL}`}>{SUPPORT_EMAIL}</a>.
                  </p>
                </div>
              </div>
            )}
            <Button className="w-full" disabled={configured === false} onClick={() => void signIn()}>
              Sign in with Quorvane
            </Button>
            <p className="text-center text-xs text-muted-foreground">Continue with GitHub, Google, or email on the next screen.</p>
            {ownError && <p className="text-center text-sm text-destructive">{ownError}</p>}
            {address && (
              <div role="status" className="flex flex-col gap-1 rounded-md border p-3 text-sm">
                <p>No browser could be opened for you. Open this address in a browser to sign in:</p>
                <a href={address} target="_blank" rel="noopener noreferrer" className="break-all text-primary underline">
                  {address}
                </a>
              </div>
            )}
          </CardContent>
        </Card>
        <p className="text-center text-sm text-muted-foreground">
          Don&apos;t have an account?{" "}
          <a
            href={SIGN_UP_URL}
            className="text-primary underline-offset-4 hover:underline"
            onClick={(event) => {
              event.preventDefault();
              void openExternal(SIGN_UP_URL);
            }}
          >
            Sign up
          </a>
        </p>
      </div>
    </div>
  );
}
