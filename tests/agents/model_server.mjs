// A stand-in for the agents' model APIs on 127.0.0.1: it records every request body and plays a
// script. Each request of the agent's main loop (one that offers tools) takes the next step of the
// script: a tool call, or a final text; requests on the side (titles, summaries, checks) are
// answered with a short text and take no step. A step's `input` may be a function of the request
// it answers, for a tool call that uses what the model was told.
//   Anthropic Messages (POST /v1/messages, streamed or not), the Responses API (POST
//   /v1/responses, streamed), the Gemini API (POST /v1beta/models/M:streamGenerateContent or
//   :generateContent).
import { createServer } from "node:http";

export async function startModelServer() {
  const requests = [];
  let script = [];
  let mainCalls = 0;
  const server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const raw = Buffer.concat(chunks).toString("utf8");
      let body = null;
      try {
        body = raw ? JSON.parse(raw) : null;
      } catch {
        body = null;
      }
      const record = { method: req.method, url: req.url, headers: req.headers, raw, body };
      requests.push(record);
      const url = new URL(req.url, "http://x");
      if (req.method === "POST" && url.pathname.endsWith("/messages") && !url.pathname.includes("count_tokens")) {
        return anthropic(record, res);
      }
      if (req.method === "POST" && url.pathname.endsWith("/count_tokens")) {
        return json(res, { input_tokens: 100 });
      }
      if (req.method === "POST" && url.pathname.endsWith("/responses")) return responses(record, res);
      if (req.method === "POST" && /:(stream)?[gG]enerateContent$/.test(url.pathname)) return gemini(record, url, res);
      if (req.method === "POST" && url.pathname.endsWith(":countTokens")) return json(res, { totalTokens: 100 });
      if (req.method === "GET" && url.pathname.endsWith("/models")) return json(res, { data: [], models: [] });
      json(res, {}, 404);
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const { port } = server.address();

  function nextStep(record, isMain) {
    if (!isMain) return { text: "ok" };
    record.main = true;
    record.step = mainCalls;
    const step = script[mainCalls] ?? { text: "Done." };
    mainCalls += 1;
    // A step may compute its tool's input from what the model was sent (an id it was told).
    if (typeof step.input === "function") return { ...step, input: step.input(record) };
    return step;
  }

  function anthropic(record, res) {
    const body = record.body ?? {};
    const tools = body.tools ?? [];
    const isMain = tools.some((t) => t.name === "Read");
    const step = nextStep(record, isMain);
    const id = `msg_${requests.length}`;
    const content = step.tool
      ? [{ type: "tool_use", id: `toolu_${requests.length}`, name: step.tool, input: step.input }]
      : [{ type: "text", text: step.text }];
    const stop = step.tool ? "tool_use" : "end_turn";
    const usage = { input_tokens: 100, output_tokens: 10, cache_creation_input_tokens: 0, cache_read_input_tokens: 0 };
    if (!body.stream) {
      return json(res, { id, type: "message", role: "assistant", model: body.model, content, stop_reason: stop, stop_sequence: null, usage });
    }
    res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
    const send = (event, data) => res.write(`event: ${event}\ndata: ${JSON.stringify({ type: event, ...data })}\n\n`);
    send("message_start", { message: { id, type: "message", role: "assistant", model: body.model, content: [], stop_reason: null, stop_sequence: null, usage } });
    if (step.tool) {
      send("content_block_start", { index: 0, content_block: { type: "tool_use", id: content[0].id, name: step.tool, input: {} } });
      send("content_block_delta", { index: 0, delta: { type: "input_json_delta", partial_json: JSON.stringify(step.input) } });
    } else {
      send("content_block_start", { index: 0, content_block: { type: "text", text: "" } });
      send("content_block_delta", { index: 0, delta: { type: "text_delta", text: step.text } });
    }
    send("content_block_stop", { index: 0 });
    send("message_delta", { delta: { stop_reason: stop, stop_sequence: null }, usage: { output_tokens: 10 } });
    send("message_stop", {});
    res.end();
  }

  function responses(record, res) {
    const body = record.body ?? {};
    const isMain = (body.tools ?? []).length > 0 || (body.input ?? []).some((item) => item.type === "additional_tools");
    const step = nextStep(record, isMain);
    const id = `resp_${requests.length}`;
    res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
    let seq = 0;
    const send = (type, data) => res.write(`event: ${type}\ndata: ${JSON.stringify({ type, sequence_number: seq++, ...data })}\n\n`);
    const base = { id, object: "response", created_at: Math.floor(Date.now() / 1000), model: body.model, status: "in_progress", output: [] };
    send("response.created", { response: base });
    let item;
    if (step.tool) {
      item = step.custom
        ? { type: "custom_tool_call", id: `ctc_${requests.length}`, call_id: `call_${requests.length}`, name: step.tool, input: step.input, status: "completed" }
        : { type: "function_call", id: `fc_${requests.length}`, call_id: `call_${requests.length}`, ...(step.namespace ? { namespace: step.namespace } : {}), name: step.tool, arguments: JSON.stringify(step.input), status: "completed" };
    } else {
      item = { type: "message", id: `m_${requests.length}`, role: "assistant", status: "completed", content: [{ type: "output_text", text: step.text, annotations: [] }] };
    }
    send("response.output_item.added", { output_index: 0, item: { ...item, status: "in_progress" } });
    if (!step.tool) {
      send("response.output_text.delta", { output_index: 0, item_id: item.id, content_index: 0, delta: step.text });
    }
    send("response.output_item.done", { output_index: 0, item });
    send("response.completed", {
      response: { ...base, status: "completed", output: [item], usage: { input_tokens: 100, input_tokens_details: { cached_tokens: 0 }, output_tokens: 10, output_tokens_details: { reasoning_tokens: 0 }, total_tokens: 110 } },
    });
    res.end();
  }

  function gemini(record, url, res) {
    const body = record.body ?? {};
    const isMain = (body.tools ?? []).some((t) => (t.functionDeclarations ?? []).length > 0);
    const step = nextStep(record, isMain);
    const schema = body.generationConfig?.responseJsonSchema ?? body.generationConfig?.responseSchema;
    // A side request that asks for JSON (Gemini CLI's model router) gets a value of its schema.
    const text = !isMain && schema ? JSON.stringify(valueOf(schema)) : step.text;
    const part = step.tool ? { functionCall: { name: step.tool, args: step.input } } : { text };
    const chunk = {
      candidates: [{ content: { role: "model", parts: [part] }, finishReason: "STOP", index: 0 }],
      usageMetadata: { promptTokenCount: 100, candidatesTokenCount: 10, totalTokenCount: 110 },
    };
    if (url.pathname.endsWith(":streamGenerateContent")) {
      res.writeHead(200, { "Content-Type": "text/event-stream" });
      res.write(`data: ${JSON.stringify(chunk)}\n\n`);
      return res.end();
    }
    json(res, chunk);
  }

  return {
    port,
    url: `http://127.0.0.1:${port}`,
    requests,
    // The steps of the next run: each a { tool, input } call or a { text } answer.
    play(steps) {
      script = steps;
      mainCalls = 0;
    },
    mainRequests: () => requests.filter((r) => r.main),
    close: () => new Promise((r) => server.close(r)),
  };
}

// The smallest value of a JSON schema (Gemini's upper-case type names included).
function valueOf(schema) {
  const type = String(schema?.type ?? "object").toLowerCase();
  if (schema?.enum) return schema.enum[0];
  if (type === "object") {
    const out = {};
    for (const [name, sub] of Object.entries(schema.properties ?? {})) out[name] = valueOf(sub);
    return out;
  }
  if (type === "array") return [];
  if (type === "integer" || type === "number") return 10;
  if (type === "boolean") return false;
  return "flash";
}

function json(res, value, status = 200) {
  const text = JSON.stringify(value);
  res.writeHead(status, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(text) });
  res.end(text);
}
