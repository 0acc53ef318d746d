import { afterEach, describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { fakeBridge, type CommandHandler } from "./support";

const bridge = vi.hoisted(() => ({ invoke: null as null | ((c: string, a?: Record<string, unknown>) => Promise<unknown>) }));
vi.mock("../../src/client/bridge", () => ({
  invokeCommand: (command: string, args?: Record<string, unknown>) => bridge.invoke!(command, args),
}));

import { FolderBrowseButton } from "../../src/widgets/folderPicker";
import { childPath, listSubfolders } from "../../src/client/folders";

const NO_DIALOG = "shell error: no folder dialog on this desktop";

// A small tree: /home/u with projects (holding app) and a hidden .config.
const tree: Record<string, string[]> = {
  "/home/u": [".config", "projects"],
  "/home/u/projects": ["app"],
  "/home/u/projects/app": [],
};

function listing(args: Record<string, unknown>) {
  const path = (args.path as string | null) ?? "/home/u";
  if (!(path in tree)) throw `${path} is not a folder`;
  const parent = path === "/" ? null : path.slice(0, path.lastIndexOf("/")) || "/";
  return { path, parent, folders: tree[path].filter((name) => args.showHidden || !name.startsWith(".")) };
}

function useBridge(handlers: Record<string, CommandHandler>) {
  const fake = fakeBridge({ log_from_frontend: () => null, list_subfolders: listing, ...handlers });
  bridge.invoke = fake.invoke;
  return fake;
}

function renderButton() {
  const picked = vi.fn();
  const failed = vi.fn();
  render(<FolderBrowseButton onPick={picked} onError={failed} />);
  return { picked, failed };
}

const folderButton = (name: string) => within(screen.getByRole("list", { name: "Folders" })).getByRole("button", { name });
const shownPath = () => screen.getByTestId("folder-chooser-path").textContent;

afterEach(() => vi.restoreAllMocks());

describe("FolderBrowseButton with the desktop's dialog", () => {
  it.each([
    ["a chosen folder is handed on", () => "/work/shop", ["/work/shop"]],
    ["a cancel changes nothing", () => null, []],
  ])("%s", async (_name, answer, picks) => {
    const fake = useBridge({ select_project_directory: answer });
    const { picked, failed } = renderButton();
    fireEvent.click(screen.getByRole("button", { name: "Browse" }));
    await waitFor(() => expect(fake.count("select_project_directory")).toBe(1));
    await waitFor(() => expect(picked.mock.calls.map((c) => c[0])).toEqual(picks));
    expect(failed).not.toHaveBeenCalled();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(fake.count("list_subfolders")).toBe(0);
  });

  it("a dialog that cannot open is the caller's to report", async () => {
    useBridge({
      select_project_directory: () => {
        throw "shell error: zenity dialog failed with exit status 5";
      },
    });
    const { picked, failed } = renderButton();
    fireEvent.click(screen.getByRole("button", { name: "Browse" }));
    await waitFor(() => expect(failed).toHaveBeenCalledWith("shell error: zenity dialog failed with exit status 5"));
    expect(picked).not.toHaveBeenCalled();
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("FolderBrowseButton without a dialog: the page's own chooser", () => {
  it("starts at home, goes in and up, and hands on the folder shown", async () => {
    const fake = useBridge({
      select_project_directory: () => {
        throw NO_DIALOG;
      },
    });
    const { picked, failed } = renderButton();
    fireEvent.click(screen.getByRole("button", { name: "Browse" }));
    await screen.findByRole("dialog");
    await waitFor(() => expect(shownPath()).toBe("/home/u"));
    expect(screen.queryByRole("button", { name: ".config" })).toBeNull();

    fireEvent.click(folderButton("projects"));
    await waitFor(() => expect(shownPath()).toBe("/home/u/projects"));
    fireEvent.click(folderButton("app"));
    await waitFor(() => expect(shownPath()).toBe("/home/u/projects/app"));
    expect(screen.getByText("No folders here.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Up" }));
    await waitFor(() => expect(shownPath()).toBe("/home/u/projects"));

    fireEvent.click(screen.getByRole("button", { name: "Choose this folder" }));
    expect(picked).toHaveBeenCalledWith("/home/u/projects");
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(failed).not.toHaveBeenCalled();
    expect(fake.calls.filter((c) => c.command === "list_subfolders").map((c) => c.args)).toEqual([
      { path: null, showHidden: false },
      { path: "/home/u/projects", showHidden: false },
      { path: "/home/u/projects/app", showHidden: false },
      { path: "/home/u/projects", showHidden: false },
    ]);
  });

  it("shows hidden folders on request, reports a refused folder, and a cancel picks nothing", async () => {
    useBridge({
      select_project_directory: () => {
        throw NO_DIALOG;
      },
      list_subfolders: (args) => {
        if (args.path === "/home/u/.config") throw "/home/u/.config is not a folder";
        return listing(args);
      },
    });
    const { picked } = renderButton();
    fireEvent.click(screen.getByRole("button", { name: "Browse" }));
    await waitFor(() => expect(shownPath()).toBe("/home/u"));
    fireEvent.click(screen.getByRole("checkbox", { name: "Show hidden folders" }));
    fireEvent.click(await waitFor(() => folderButton(".config")));
    expect((await screen.findByRole("alert")).textContent).toBe("/home/u/.config is not a folder");
    expect(shownPath()).toBe("/home/u");

    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(picked).not.toHaveBeenCalled();
  });
});

describe("folder client calls", () => {
  it("lists through list_subfolders and joins child paths", async () => {
    const fake = useBridge({});
    expect(await listSubfolders("/home/u/projects")).toEqual({ path: "/home/u/projects", parent: "/home/u", folders: ["app"] });
    expect(fake.calls.at(-1)).toEqual({ command: "list_subfolders", args: { path: "/home/u/projects", showHidden: false } });
    expect(childPath("/", "etc")).toBe("/etc");
    expect(childPath("/home/u", "x")).toBe("/home/u/x");
  });
});
