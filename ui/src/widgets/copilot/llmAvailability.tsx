// Whether the language-model features can work here: they need the cloud gateway, which this
// application has only when it was started with one configured. The answer comes from the
// shell's health status, asked once per page; until it is known the helpers offer nothing.

import { useEffect, useState } from "react";
import { CloudOff } from "lucide-react";
import { invokeCommand } from "../../client/bridge";
import { useHealthStore } from "../../stores/stores";
import { readHealthStatus } from "../../client/records";

let healthAsked: Promise<void> | null = null;

function askHealthOnce(): Promise<void> {
  if (!healthAsked) {
    healthAsked = invokeCommand("get_health_status").then(
      (status) => useHealthStore.getState().setGatewayConfigured(readHealthStatus(status).gateway_configured),
      () => useHealthStore.getState().setGatewayConfigured(false),
    );
  }
  return healthAsked;
}

export function resetGatewayCheckForTests(): void {
  healthAsked = null;
}

// true or false once known, null while the health status is being read.
export function useGatewayConfigured(): boolean | null {
  const configured = useHealthStore((state) => state.gatewayConfigured);
  const [known, setKnown] = useState(configured);
  useEffect(() => {
    let live = true;
    askHealthOnce().finally(() => live && setKnown(true));
    return () => {
      live = false;
    };
  }, []);
  if (configured) return true;
  return known ? false : null;
}

export const LLM_OFFLINE_TEXT =
  "The language-model service is not configured, so this helper is unavailable. Start Quorvane with a gateway (QUORVANE_GATEWAY_URL) to use it.";

export function LlmOfflineNotice({ className }: { className?: string }) {
  return (
    <div role="note" className={`flex items-start gap-2 rounded-md border border-dashed p-3 text-sm text-muted-foreground ${className ?? ""}`}>
      <CloudOff className="mt-0.5 h-4 w-4 shrink-0" aria-hidden />
      <span>{LLM_OFFLINE_TEXT}</span>
    </div>
  );
}

// A fresh random UUID for a gateway turn; a time-based stand-in where the page has no UUID source.
export function newTurnId(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const hex = Array.from({ length: 16 }, () => Math.floor(Math.random() * 16).toString(16)).join("");
  return `turn-${Date.now()}-${hex}`;
}

// Ids of messages kept on screen: the time, "-" and seven base-36 characters.
export function newMessageId(): string {
  return `${Date.now()}-${Math.random().toString(36).slice(2, 9).padEnd(7, "0")}`;
}
