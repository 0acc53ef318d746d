// The one reader of server-sent event frames, for every stream the page reads (the shell's
// events, the conversation turns, the live topology). It imports nothing, so any client module
// can use it without a cycle.
//
// A frame is the text between blank lines. Of its fields only "event" (the last one wins,
// "message" when none) and "data" are read: each data line gives its text after "data:" with
// exactly one leading space removed, as the event-stream format has it, so a value that starts
// with blanks keeps the rest; the lines are joined with "\n". A frame without data is nothing.

export interface SseFrame {
  event: string;
  data: string;
}

export function parseSseFrame(text: string): SseFrame | null {
  let event = "message";
  const data: string[] = [];
  for (const line of text.split(/\r?\n/)) {
    if (line.startsWith("event:")) {
      event = line.slice(6).replace(/^\s+/, "");
    } else if (line.startsWith("data:")) {
      const rest = line.slice(5);
      data.push(rest.startsWith(" ") ? rest.slice(1) : rest);
    }
    // comments (":"), "id:", "retry:" and anything else are of no use here
  }
  const joined = data.join("\n");
  if (joined === "") return null;
  return { event, data: joined };
}

// Cuts the buffered stream text at blank lines (CRLF read as LF): the complete frames that hold
// data, and the unfinished rest to keep for the next chunk.
export function splitSseFrames(buffer: string): { frames: SseFrame[]; remaining: string } {
  const pieces = buffer.replace(/\r\n/g, "\n").split("\n\n");
  const remaining = pieces.pop() ?? "";
  const frames: SseFrame[] = [];
  for (const piece of pieces) {
    const frame = parseSseFrame(piece);
    if (frame) frames.push(frame);
  }
  return { frames, remaining };
}
