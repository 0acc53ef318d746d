// The live topology stream of one project: a GET of server-sent events read as they arrive.
// Every "delta" of this project calls `onDelta`; when the stream ends or fails, a new attempt
// follows 5 s later, without limit; while the application is not running no attempt is made,
// and one follows at once when it answers again. Stopping aborts the request in flight and any waiting
// attempt; an abort is neither logged nor retried.

import { getApiBase, withPageSession } from "../../client/api";
import { checkReachable, isNetworkFailure, isReachableNow, reportUnreachable, whenReachable } from "../../client/connection";
import { topologyEventsPath } from "./api";
import { failureText, logger } from "../../client/logger";
import { useAuthStore } from "../../stores/auth";
import { splitSseFrames, type SseFrame } from "../../client/sseFrames";

export const RECONNECT_MS = 5000;

export interface TopologyDelta {
  project_id: string;
  run_id?: string;
  nodes_upserted?: number;
  edges_upserted?: number;
}

export function subscribeTopologyEvents(projectId: string, onDelta: (delta: TopologyDelta) => void): () => void {
  let stopped = false;
  let controller: AbortController | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;

  const schedule = () => {
    if (stopped) return;
    if (!isReachableNow()) {
      void whenReachable().then(() => void attempt());
      return;
    }
    timer = setTimeout(() => {
      timer = null;
      void attempt();
    }, RECONNECT_MS);
  };

  const handle = (read: SseFrame) => {
    if (read.event !== "delta") return;
    try {
      const delta = JSON.parse(read.data) as TopologyDelta;
      if (delta.project_id !== projectId) return;
      onDelta(delta);
      logger.debug("ui::topology", "SSE delta", {
        run_id: delta.run_id,
        nodes_upserted: delta.nodes_upserted,
        edges_upserted: delta.edges_upserted,
      });
    } catch (failure) {
      logger.warn("ui::topology", "SSE delta parse failed", { error: failureText(failure) });
    }
  };

  const attempt = async () => {
    if (stopped) return;
    const own = new AbortController();
    controller = own;
    try {
      const headers: Record<string, string> = { Accept: "text/event-stream" };
      const session = useAuthStore.getState().sessionToken;
      if (session) headers.Authorization = `Bearer ${session}`;
      const base = await getApiBase();
      const response = await fetch(base + topologyEventsPath(projectId), { headers: await withPageSession(headers), signal: own.signal });
      if (!response.ok) throw new Error(`topology SSE request failed: ${response.status}`);
      if (!response.body) throw new Error("topology SSE response body missing");
      const reader = response.body.getReader();
      const decoder = new TextDecoder();
      let buffer = "";
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        buffer += decoder.decode(value, { stream: true });
        const { frames, remaining } = splitSseFrames(buffer);
        buffer = remaining;
        frames.forEach(handle);
      }
      if (stopped || own.signal.aborted) return;
      logger.debug("ui::topology", "SSE connection closed; reconnecting in 5s");
      await checkReachable();
      schedule();
    } catch (failure) {
      if (stopped || own.signal.aborted) return;
      if (isNetworkFailure(failure)) reportUnreachable();
      logger.debug("ui::topology", "SSE connection error; reconnecting in 5s", { error: failureText(failure) });
      schedule();
    }
  };

  void attempt();
  return () => {
    stopped = true;
    if (timer) clearTimeout(timer);
    controller?.abort();
  };
}
