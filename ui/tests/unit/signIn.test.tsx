import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { fakeBridge, flush, type CommandHandler } from "./support";

const bridge = vi.hoisted(() => ({ invoke: null as null | ((c: string, a?: Record<string, unknown>) => Promise<unknown>) }));
vi.mock("../../src/client/bridge", () => ({
  invokeCommand: (command: string, args?: Record<string, unknown>) => bridge.invoke!(command, args),
}));

import { SignInScreen, signInAddress } from "../../src/shell/SignInScreen";

const ADDRESS = "https://id.example/oauth/authorize?response_type=code&client_id=c&code_challenge=x";

function useBridge(signIn: CommandHandler) {
  const fake = fakeBridge({ get_health_status: () => ({ clerk_configured: true }), clerk_oauth_login: signIn });
  bridge.invoke = fake.invoke;
  return fake;
}

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe("signing in where no browser can be opened", () => {
  it("shows the address the backend answered, to open in any browser", async () => {
    const fake = useBridge(() => ({ sign_in_url: ADDRESS }));
    render(<SignInScreen />);
    fireEvent.click(await screen.findByRole("button", { name: "Sign in with Quorvane" }));
    const shown = await screen.findByRole("status");
    expect(shown.textContent).toContain("Open this address in a browser to sign in");
    const link = screen.getByRole("link", { name: ADDRESS });
    expect(link.getAttribute("href")).toBe(ADDRESS);
    expect(link.getAttribute("target")).toBe("_blank");
    expect(fake.count("clerk_oauth_login")).toBe(1);
  });

  it("a sign-in that completed shows no address", async () => {
    const fake = useBridge(() => null);
    render(<SignInScreen />);
    fireEvent.click(await screen.findByRole("button", { name: "Sign in with Quorvane" }));
    await waitFor(() => expect(fake.count("clerk_oauth_login")).toBe(1));
    await flush();
    expect(screen.queryByRole("status")).toBeNull();
  });

  it.each([
    [{ sign_in_url: ADDRESS }, ADDRESS],
    [{ sign_in_url: "http://127.0.0.1:9/oauth/authorize" }, "http://127.0.0.1:9/oauth/authorize"],
    [{ sign_in_url: "javascript:alert(1)" }, null],
    [{ sign_in_url: 7 }, null],
    [null, null],
    ["https://id.example/", null],
  ])("answer %j gives %j", (answer, address) => {
    expect(signInAddress(answer)).toBe(address);
  });
});
