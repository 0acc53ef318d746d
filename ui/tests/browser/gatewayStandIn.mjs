// A stand-in for the cloud gateway on loopback: answers POST /v1/invoke (JSON) and
// POST /v1/invoke-stream (server-sent events) from scripts the test sets, and records every
// request it got (path, authorization header, parsed body).
import { createServer } from "node:http";

const USAGE = { tokens_consumed: 1, cost_usd: 0, remaining_usd: 1, budget_usd: 1 };

export const sseText = (snapshot, delta = "") => `event: text\ndata: ${JSON.stringify({ delta, snapshot })}\n\n`;
export const sseDone = (payload) => `event: done\ndata: ${JSON.stringify(payload)}\n\n`;
export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function startGateway() {
  const received = [];
  const gateway = {
    received,
    // (body) => { status, body } for /v1/invoke; the default answers the feature's result.
    invoke: () => ({ status: 200, body: { result: "ok", usage: USAGE } }),
    // async (body, write) => { status?, body? } for /v1/invoke-stream: write(text) sends a chunk;
    // a returned status other than 200 is sent with the returned body instead of a stream.
    stream: async (_body, write) => write(sseDone({ result: "ok" })),
    invokes: (feature) => received.filter((r) => r.path === "/v1/invoke" && (!feature || r.body?.feature === feature)),
    streams: () => received.filter((r) => r.path === "/v1/invoke-stream"),
    usage: USAGE,
  };
  const server = createServer((request, response) => {
    const chunks = [];
    request.on("data", (chunk) => chunks.push(chunk));
    request.on("end", async () => {
      const text = Buffer.concat(chunks).toString("utf8");
      let body = null;
      try {
        body = JSON.parse(text);
      } catch {
        body = null;
      }
      received.push({ path: request.url, authorization: request.headers.authorization ?? null, body, text });
      try {
        if (request.url === "/v1/invoke") {
          const answer = await gateway.invoke(body);
          response.writeHead(answer.status, { "Content-Type": "application/json" });
          response.end(JSON.stringify(answer.body));
          return;
        }
        if (request.url === "/v1/invoke-stream") {
          let started = false;
          const write = (chunk) => {
            if (!started) {
              response.writeHead(200, { "Content-Type": "text/event-stream" });
              started = true;
            }
            response.write(chunk);
          };
          const failure = await gateway.stream(body, write);
          if (failure && !started) {
            response.writeHead(failure.status, { "Content-Type": "application/json" });
            response.end(JSON.stringify(failure.body));
            return;
          }
          if (!started) response.writeHead(200, { "Content-Type": "text/event-stream" });
          response.end();
          return;
        }
        response.writeHead(404);
        response.end();
      } catch (error) {
        if (!response.headersSent) response.writeHead(500);
        response.end(String(error));
      }
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  gateway.url = `http://127.0.0.1:${server.address().port}`;
  gateway.stop = () =>
    new Promise((resolve) => {
      server.closeAllConnections?.();
      server.close(() => resolve());
    });
  return gateway;
}
