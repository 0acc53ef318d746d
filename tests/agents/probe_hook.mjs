// A hook command for the probes of tests/agents/delivery.test.mjs: it prints an answer whose text
// for the model is exactly as large, in the agent's own unit, as the adapter table says the agent
// passes on whole, made of characters that unit counts unlike the others, between two markers.
//   node probe_hook.mjs <hook event name> <unit> <size>
//   node probe_hook.mjs <hook event name> <unit> after-output <tool result limit> <framing>
//     (Gemini CLI after a tool: the size is what the tool's own output leaves of the limit)
import { readFileSync } from "node:fs";
import { sizeIn } from "./support.mjs";

const [eventName, unit, sizeArg, limitArg, framingArg] = process.argv.slice(2);
const input = JSON.parse(readFileSync(0, "utf8") || "{}");
let size = Number(sizeArg);
if (sizeArg === "after-output") {
  const output = String(input.tool_response?.llmContent ?? "");
  size = Number(limitArg) - Number(framingArg) - Buffer.byteLength(output, "utf8");
}
const piece = { Utf16: "\u{1F600}", Utf8: "\u00e9", Utf8Escaped: "<" }[unit];
const start = "[probe-start]";
const end = "[probe-end]";
let fill = "";
while (sizeIn(unit, start + fill + piece + end) <= size - 40) fill += piece;
while (sizeIn(unit, start + fill + "x" + end) <= size) fill += "x";
process.stdout.write(JSON.stringify({ hookSpecificOutput: { hookEventName: eventName, additionalContext: start + fill + end } }));
