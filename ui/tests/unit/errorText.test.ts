// @vitest-environment node
import { describe, expect, it } from "vitest";
import { DISK_FULL_TEXT, GATEWAY_MISSING_TEXT, refusalText } from "../../src/client/errorText";

// Whatever the service answers, the page shows a sentence: no route, no status code, no JSON.
describe("refusalText", () => {
  it.each([
    ["the deep analysis without a gateway", 503, { error: { code: "SERVICE_UNAVAILABLE", message: "LLM service not configured" } }, GATEWAY_MISSING_TEXT],
    ["an outage with the service's words", 503, { error: { code: "SERVICE_UNAVAILABLE", message: "upstream busy" } }, "A service this needs is unavailable right now (upstream busy). Please try again in a moment."],
    ["a refusal with a message", 400, { error: { code: "VALIDATION_ERROR", message: "project name already in use: Demo" } }, "Project name already in use: Demo."],
    ["an error given as text", 500, { error: "scan broke" }, "Quorvane could not finish this: scan broke."],
    ["a message carrying a route, a status and JSON", 500, { error: { message: 'gateway invoke failed: HTTP 502 {"error":"x"}' } }, "Quorvane could not finish this: gateway invoke failed."],
    ["a route inside the words", 404, { error: { message: "nothing at /api/v1/internal/import/pass2" } }, "Nothing at."],
    ["an empty error object", 404, {}, "What this refers to no longer exists. Reload and try again."],
    ["a conflict without words", 409, "", "This was changed elsewhere in the meantime. Reload and try again."],
    ["an HTML page", 502, "<html><body>Bad gateway</body></html>", "Something went wrong inside Quorvane. Please try again."],
    ["a route the build does not serve", 501, { error: { code: "NOT_IMPLEMENTED" } }, "This is not available in this version of Quorvane."],
    ["a full disk, in the database's words", 507, { error: { code: "DISK_FULL", message: "database error: database or disk is full" } }, DISK_FULL_TEXT],
    ["a 507 of another kind", 507, { error: { code: "OTHER", message: "quota reached" } }, "Quorvane could not finish this: quota reached."],
    ["a message that is only JSON", 500, { error: { message: '{"nested":true}' } }, "Something went wrong inside Quorvane. Please try again."],
  ])("%s", (_name, status, body, expected) => {
    const text = refusalText(status, body);
    expect(text).toBe(expected);
    expect(text).not.toMatch(/\/api\/|\b[1-5]\d\d\b|[{}]/);
  });
});
