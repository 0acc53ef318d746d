// A hook command for the probes of tests/agents/delivery.test.mjs: it prints an answer whose text
// for the model is exactly as large, in the agent's own unit, as the adapter table says the agent
// passes on whole, made of characters that unit counts unlike the others, between two markers
// that name the event; and writes that text to the record file, for the test to look for it whole
// in what the model received.
//   node probe_hook.mjs <record file> <hook event name> <unit> <size>
//   node probe_hook.mjs <record file> <hook event name> <unit> after-output <tool result limit> <framing>
//     (Gemini CLI after a tool: the size is what the tool's own output leaves of the limit)
import { readFileSync, writeFileSync } from "node:fs";
import { probeText } from "./support.mjs";

const [record, eventName, unit, sizeArg, limitArg, framingArg] = process.argv.slice(2);
const input = JSON.parse(readFileSync(0, "utf8") || "{}");
let size = Number(sizeArg);
if (sizeArg === "after-output") {
  const output = String(input.tool_response?.llmContent ?? "");
  size = Number(limitArg) - Number(framingArg) - Buffer.byteLength(output, "utf8");
}
const text = probeText(eventName, unit, size);
writeFileSync(record, text);
process.stdout.write(JSON.stringify({ hookSpecificOutput: { hookEventName: eventName, additionalContext: text } }));
