import { createHash, createHmac, webcrypto } from "node:crypto";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useConnectionStore } from "../../src/client/connection";
import {
  CHALLENGE_PATH,
  NotConnectedError,
  SESSION_PATH,
  capturePageToken,
  pageSession,
  resetPageSessionForTests,
  usePageConnection,
} from "../../src/client/pageSession";
import { AppUnreachableError, HEALTH_PATH, PROBE_MS } from "../../src/client/connection";
import { fakeFetch, json, type Recorded } from "./support";

// A page has Web Crypto (the loopback address is a secure context); so has Node.js 20, but Node.js
// 18's jsdom window offers only getRandomValues, and the hand-shake signs with crypto.subtle.
if (!globalThis.crypto?.subtle) {
  Object.defineProperty(globalThis, "crypto", { value: webcrypto, configurable: true, writable: true });
}

const TOKEN = "cd".repeat(32);
const SESSION = "a1".repeat(32);
const proof = (key: string, label: string, value: string) =>
  createHmac("sha256", key).update(`${label}\n${window.location.origin}\n${value}`).digest("hex");
const sha256 = (text: string) => createHash("sha256").update(text).digest("hex");

// The application's side of the hand-shake, as the server answers it.
function application(sessions: string[] = [SESSION], challenge = "0f".repeat(32)) {
  return (request: Recorded) => {
    const body = JSON.parse(request.body ?? "{}") as Record<string, string>;
    if (request.url === CHALLENGE_PATH && body.session) {
      const known = sessions.find((s) => sha256(s) === body.session);
      return known ? json(200, { proof: proof(known, "quorvane-page-session", body.nonce) }) : json(401, { error: "unknown_page_session" });
    }
    if (request.url === CHALLENGE_PATH) return json(200, { proof: proof(TOKEN, "quorvane-page-server", body.nonce), challenge });
    if (request.url === SESSION_PATH && body.challenge === challenge && body.proof === proof(TOKEN, "quorvane-page-client", challenge)) {
      return json(200, { session: SESSION });
    }
    return json(401, { error: "invalid_page_proof" });
  };
}

// The real gate on code loaded later (the suites' setup lets every other suite load at once).
const { afterProof } = await vi.importActual<typeof import("../../src/client/pageSession")>("../../src/client/pageSession");

beforeEach(() => resetPageSessionForTests());
afterEach(() => {
  vi.useRealTimers();
  resetPageSessionForTests();
  vi.unstubAllGlobals();
  window.history.replaceState(null, "", "/");
});

describe("the launch token", () => {
  it("leaves the address bar, stays out of storage and opens a session once the application proved itself", async () => {
    sessionStorage.setItem("quorvane:bridge-token", TOKEN);
    window.history.replaceState(null, "", `/index.html?x=1#token=${TOKEN}&view=2`);
    capturePageToken();
    expect([window.location.pathname, window.location.search, window.location.hash]).toEqual(["/index.html", "?x=1", "#view=2"]);
    const { requests } = fakeFetch(application());
    expect(await pageSession()).toBe(SESSION);
    expect(requests.map((r) => r.url)).toEqual([CHALLENGE_PATH, SESSION_PATH]);
    expect(JSON.stringify(requests)).not.toContain(TOKEN);
    expect(sessionStorage.getItem("quorvane:page-session")).toBe(SESSION);
    expect(JSON.stringify({ ...sessionStorage, ...localStorage })).not.toContain(TOKEN);
    // Proven once, the session goes out without another hand-shake until the connection is lost.
    expect(await pageSession()).toBe(SESSION);
    expect(requests).toHaveLength(2);
    useConnectionStore.setState({ reachable: false });
    useConnectionStore.setState({ reachable: true });
    expect(await pageSession()).toBe(SESSION);
    expect(requests.map((r) => r.url).slice(2)).toEqual([CHALLENGE_PATH]);
    expect(JSON.parse(requests[2].body!).session).toBe(sha256(SESSION));
  });

  it("proofs made for another origin (a relay at another address or port) are refused", async () => {
    window.history.replaceState(null, "", `/#token=${TOKEN}`);
    const elsewhere = (label: string, value: string) => createHmac("sha256", TOKEN).update(`${label}\nhttp://127.0.0.1:4100\n${value}`).digest("hex");
    const { requests } = fakeFetch((request) => {
      const body = JSON.parse(request.body ?? "{}") as Record<string, string>;
      return json(200, { proof: elsewhere("quorvane-page-server", body.nonce), challenge: "0f".repeat(32) });
    });
    await expect(pageSession()).rejects.toBeInstanceOf(AppUnreachableError);
    expect(requests.map((r) => r.url)).toEqual([CHALLENGE_PATH]);
  });

  it("a server that cannot prove it holds the token gets nothing more", async () => {
    window.history.replaceState(null, "", `/#token=${TOKEN}`);
    const { requests } = fakeFetch(() => json(200, { proof: "ab".repeat(32), challenge: "0f".repeat(32) }));
    await expect(pageSession()).rejects.toBeInstanceOf(AppUnreachableError);
    expect(requests.map((r) => r.url)).toEqual([CHALLENGE_PATH]);
    expect(JSON.stringify(requests)).not.toContain(TOKEN);
    expect(useConnectionStore.getState().reachable).toBe(false);
    expect(usePageConnection.getState().connected).toBe(true);
  });
});

describe("a reloaded tab", () => {
  it("uses its session once the server proves it knows it", async () => {
    sessionStorage.setItem("quorvane:page-session", SESSION);
    const { requests } = fakeFetch(application());
    expect(await pageSession()).toBe(SESSION);
    expect(requests).toHaveLength(1);
    expect(JSON.stringify(requests)).not.toContain(SESSION);
  });

  it("whose session the application no longer knows is not connected, and forgets it", async () => {
    sessionStorage.setItem("quorvane:page-session", SESSION);
    const { requests } = fakeFetch(application([]));
    await expect(pageSession()).rejects.toBeInstanceOf(NotConnectedError);
    expect(usePageConnection.getState().connected).toBe(false);
    expect(sessionStorage.getItem("quorvane:page-session")).toBeNull();
    expect(JSON.stringify(requests)).not.toContain(SESSION);
  });

  it("without the token and without a session is not connected at once, asking nothing", async () => {
    const { requests } = fakeFetch(application());
    capturePageToken();
    expect(usePageConnection.getState().connected).toBe(false);
    await expect(pageSession()).rejects.toBeInstanceOf(NotConnectedError);
    expect(requests).toHaveLength(0);
  });
});

describe("code the page loads later", () => {
  it("waits until whoever answers has proven it is the application, asking again after each failed proof", async () => {
    window.history.replaceState(null, "", `/#token=${TOKEN}`);
    let impostor = true;
    const real = application();
    const { requests } = fakeFetch((request) => {
      if (request.url === HEALTH_PATH) return json(200, { status: "ok" });
      if (impostor) return json(200, { proof: "ab".repeat(32), challenge: "0f".repeat(32) });
      return real(request);
    });
    let loaded = 0;
    const gate = afterProof().then(() => (loaded += 1));
    // Two failed proofs, a health probe apart.
    await vi.waitFor(() => expect(requests.filter((r) => r.url === CHALLENGE_PATH).length).toBeGreaterThanOrEqual(2), {
      timeout: PROBE_MS * 10,
    });
    expect(loaded).toBe(0);
    expect(requests.some((r) => r.url === HEALTH_PATH)).toBe(true);
    expect(requests.some((r) => r.url === SESSION_PATH)).toBe(false);

    impostor = false;
    await gate;
    expect(loaded).toBe(1);
    expect(requests.filter((r) => r.url === SESSION_PATH)).toHaveLength(1);
    // Proven, later loads go at once.
    const before = requests.length;
    await afterProof();
    expect(requests.length).toBe(before);
  });

  it("never loads in a tab that is not connected", async () => {
    const { requests } = fakeFetch(application());
    capturePageToken();
    await expect(afterProof()).rejects.toBeInstanceOf(NotConnectedError);
    expect(requests).toHaveLength(0);
  });
});

describe("the launch address opened in a tab that is not connected", () => {
  it("connects the tab at once, taking the token out of the address", async () => {
    const { requests } = fakeFetch(application());
    capturePageToken();
    expect(usePageConnection.getState().connected).toBe(false);
    // Only the fragment changes: the page is not loaded again.
    window.history.replaceState(null, "", `/#token=${TOKEN}`);
    window.dispatchEvent(new HashChangeEvent("hashchange"));
    expect(usePageConnection.getState().connected).toBe(true);
    expect(window.location.hash).toBe("");
    expect(await pageSession()).toBe(SESSION);
    expect(JSON.stringify(requests)).not.toContain(TOKEN);
  });

  it("a fragment without a token changes nothing", async () => {
    fakeFetch(application());
    capturePageToken();
    window.history.replaceState(null, "", "/#view=2");
    window.dispatchEvent(new HashChangeEvent("hashchange"));
    expect(usePageConnection.getState().connected).toBe(false);
    expect(window.location.hash).toBe("#view=2");
  });
});
