// Test doubles for the page's two outside channels: the desktop command bridge (a table of
// command handlers, every call recorded) and the HTTP facility (a handler per request, every
// request recorded with its headers).
import { vi } from "vitest";

export type CommandHandler = (args: Record<string, unknown>) => unknown | Promise<unknown>;

export function fakeBridge(handlers: Record<string, CommandHandler>) {
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  const invoke = vi.fn(async (command: string, args: Record<string, unknown> = {}) => {
    calls.push({ command, args });
    const handler = handlers[command];
    if (!handler) throw `Command ${command} not found`;
    return handler(args);
  });
  const logLines = () =>
    calls.filter((c) => c.command === "log_from_frontend").map((c) => c.args as { level: string; target: string; message: string; fields: Record<string, unknown> | null });
  const count = (command: string) => calls.filter((c) => c.command === command).length;
  return { invoke, calls, logLines, count };
}

export interface Recorded {
  url: string;
  method: string;
  headers: Record<string, string>;
  body?: string;
}

export function fakeFetch(answer: (request: Recorded) => Response | Promise<Response>) {
  const requests: Recorded[] = [];
  const fetchFn = vi.fn(async (url: string, init: RequestInit = {}) => {
    const request: Recorded = {
      url,
      method: init.method ?? "GET",
      headers: { ...(init.headers as Record<string, string>) },
      body: init.body as string | undefined,
    };
    requests.push(request);
    return answer(request);
  });
  vi.stubGlobal("fetch", fetchFn);
  return { requests, fetchFn };
}

export const json = (status: number, value: unknown) =>
  new Response(JSON.stringify(value), { status, headers: { "Content-Type": "application/json" } });

export const flush = () => new Promise((resolve) => setTimeout(resolve, 0));
