// @vitest-environment node
import { describe, expect, it } from "vitest";
import { fragmentWithPanel, panelFromAddress } from "../../src/shell/panelAddress";

describe("the screen in the address", () => {
  it.each([
    ["#panel=context-editor", "context-editor"],
    ["#view=2&panel=projects", "projects"],
    ["#panel=nowhere", null],
    ["", null],
  ])("%s names %s", (hash, panel) => {
    expect(panelFromAddress(hash)).toBe(panel);
  });

  it.each([
    ["", "projects", "#panel=projects"],
    ["#panel=projects", "topology", "#panel=topology"],
    ["#view=2", "projects", "#view=2&panel=projects"],
    ["#panel=projects", "dashboard", ""],
    ["#view=2&panel=projects", "dashboard", "#view=2"],
  ])("%s with %s reads %s", (hash, panel, expected) => {
    expect(fragmentWithPanel(hash, panel)).toBe(expected);
  });
});
