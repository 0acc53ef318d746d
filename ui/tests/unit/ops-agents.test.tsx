import { beforeEach, describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen, waitFor } from "@testing-library/react";

const calls = vi.hoisted(() => ({ log: [] as string[], agents: [] as unknown[], rotate: null as null | (() => Promise<unknown>), reinstall: null as null | ((id: string) => Promise<unknown>) }));
vi.mock("../../src/client/endpoints", () => ({
  listAgents: async () => {
    calls.log.push("list");
    return calls.agents;
  },
  rotateMcpToken: async () => {
    calls.log.push("rotate");
    return calls.rotate!();
  },
  reinstallAgent: async (id: string) => {
    calls.log.push(`reinstall:${id}`);
    return calls.reinstall!(id);
  },
}));
vi.mock("../../src/widgets/agentInstall", () => ({
  agentInstallFiles: () => [],
  AgentInstallConfirmDialog: () => null,
  useAgentInstallState: () => ({ busy: false, report: null, error: null, install: async () => undefined, uninstall: async () => undefined }),
}));

import { AgentConnections } from "../../src/screens/settings/AgentConnections";

const agent = (id: string, name: string, installed: boolean) => ({ id, name, installed, detection: { detected: true } });

beforeEach(() => {
  calls.log = [];
  calls.rotate = async () => ({ token: "new" });
  calls.reinstall = async () => ({ files_written: [] });
});

async function openRotation() {
  render(<AgentConnections projectId="p1" />);
  await screen.findByText(calls.agents.length ? (calls.agents[0] as { name: string }).name : "Connected agents");
  fireEvent.click(screen.getByRole("button", { name: "Rotate token" }));
  return screen.findByRole("dialog", { name: "Rotate project MCP token" });
}

describe("token rotation", () => {
  it("closes at once and reloads the list when no agent is installed", async () => {
    calls.agents = [agent("cursor", "Cursor", false)];
    const dialog = await openRotation();
    expect(dialog.textContent).not.toContain("offer to reinstall");
    fireEvent.click(screen.getAllByRole("button", { name: "Rotate token" }).at(-1)!);
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(calls.log).toEqual(["list", "rotate", "list"]);
  });

  it("reinstalls the installed agents one after the other and lists each failure", async () => {
    calls.agents = [agent("claude-code", "Claude Code", true), agent("codex", "Codex", false), agent("cursor", "Cursor", true)];
    let running = 0;
    calls.reinstall = async (id) => {
      running += 1;
      expect(running).toBe(1);
      await new Promise((resolve) => setTimeout(resolve, 5));
      running -= 1;
      throw new Error(`${id} refused`);
    };
    const dialog = await openRotation();
    expect(dialog.textContent).toContain("reinstall the following agents in one click: Claude Code, Cursor.");
    fireEvent.click(screen.getAllByRole("button", { name: "Rotate token" }).at(-1)!);
    fireEvent.click(await screen.findByRole("button", { name: "Reinstall all" }));
    await screen.findByText("Token rotated, but some reinstalls failed:");
    expect(screen.getByText("Claude Code: claude-code refused")).toBeTruthy();
    expect(screen.getByText("Cursor: cursor refused")).toBeTruthy();
    expect(calls.log).toEqual(["list", "rotate", "reinstall:claude-code", "reinstall:cursor"]);
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    await waitFor(() => expect(calls.log.at(-1)).toBe("list"));
  });

  it("keeps the confirm step with the error when the rotation fails, and starts afresh when reopened", async () => {
    calls.agents = [agent("cursor", "Cursor", true)];
    calls.rotate = async () => {
      throw new Error("API POST /rotate: 500 boom");
    };
    await openRotation();
    fireEvent.click(screen.getAllByRole("button", { name: "Rotate token" }).at(-1)!);
    await screen.findByText("API POST /rotate: 500 boom");
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    fireEvent.click(screen.getByRole("button", { name: "Rotate token" }));
    await screen.findByRole("dialog");
    expect(screen.queryByText("API POST /rotate: 500 boom")).toBeNull();
  });
});
