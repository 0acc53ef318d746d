// The form copilot: a small streamed chat beside a record form in a side sheet. Every question
// travels with the form's current fields, so the answer is about this very record. The
// conversation lives only while the panel is shown; going away cancels a reply in flight.

import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { llmErrorMessage } from "../../client/api";
import { noviCoderStreamUrl } from "../../client/endpoints";
import { readEventStream } from "../../client/eventStream";
import { notifyLlmError } from "../../client/llmNotice";
import { Textarea } from "../basics";
import { Button } from "../button";
import { LlmOfflineNotice, newMessageId, newTurnId, useGatewayConfigured } from "./llmAvailability";
import { SafeMarkdown } from "./SafeMarkdown";

export interface FormCopilotPanelProps {
  // The kind of record: "task", "decision", "hook" or "context_node".
  context: string;
  // The host form's current fields.
  formState: object;
}

export interface CopilotMessage {
  id: string;
  role: "user" | "assistant";
  content: string;
  timestamp: number;
}

// The questions and answers sent along with a new question, oldest first.
export const COPILOT_HISTORY_LIMIT = 10;
const GENERIC_FAILURE = "Something went wrong. Please try again.";

export function copilotDisplayName(context: string): string {
  return context.replace(/_/g, " ");
}

// The body of one copilot turn.
export function copilotTurnBody(context: string, history: CopilotMessage[], question: string, formState: object) {
  return {
    turn_id: newTurnId(),
    feature: `nc_copilot_${context}`,
    conversation_history: history.map(({ role, content }) => ({ role, content })),
    latest_message: question,
    current_step: context,
    project_state: formState,
  };
}

export function FormCopilotPanel({ context, formState }: FormCopilotPanelProps) {
  const gateway = useGatewayConfigured();
  const [messages, setMessages] = useState<CopilotMessage[]>([]);
  const [input, setInput] = useState("");
  const [streaming, setStreaming] = useState(false);
  const inFlight = useRef<AbortController | null>(null);
  const endRef = useRef<HTMLDivElement | null>(null);
  const name = copilotDisplayName(context);

  // The reply in flight goes with the panel.
  useEffect(() => () => inFlight.current?.abort(), []);

  useEffect(() => {
    endRef.current?.scrollIntoView?.({ behavior: "smooth", block: "end" });
  }, [messages.length]);

  const setAnswer = (id: string, content: string) =>
    setMessages((current) => current.map((message) => (message.id === id ? { ...message, content } : message)));

  async function send() {
    const question = input.trim();
    if (!question || streaming) return;
    const now = Date.now();
    const user: CopilotMessage = { id: newMessageId(), role: "user", content: question, timestamp: now };
    const answer: CopilotMessage = { id: newMessageId(), role: "assistant", content: "", timestamp: now };
    const history = [...messages, user].slice(-COPILOT_HISTORY_LIMIT);
    setMessages([...history, answer]);
    setInput("");
    setStreaming(true);

    inFlight.current?.abort();
    const controller = new AbortController();
    inFlight.current = controller;
    let settled = false;
    try {
      await readEventStream(
        await noviCoderStreamUrl(),
        copilotTurnBody(context, history, question, formState),
        {
          onText: (_delta, snapshot) => setAnswer(answer.id, snapshot),
          onDone: (payload) => {
            settled = true;
            setAnswer(answer.id, payload.reply);
          },
          onError: (error) => {
            settled = true;
            notifyLlmError(error.code);
            setAnswer(answer.id, llmErrorMessage(error.code));
          },
        },
        controller.signal,
      );
      // Neither an answer nor an error: the reply was cancelled.
      if (!settled) setAnswer(answer.id, llmErrorMessage());
    } catch {
      setAnswer(answer.id, GENERIC_FAILURE);
    } finally {
      if (inFlight.current === controller) inFlight.current = null;
      setStreaming(false);
    }
  }

  function onKeyDown(event: KeyboardEvent<HTMLTextAreaElement>) {
    if (event.key === "Enter" && !event.shiftKey) {
      event.preventDefault();
      void send();
    }
  }

  return (
    <section aria-label="NC Copilot" className="flex h-full min-h-0 flex-col">
      <header className="flex items-center gap-2 border-b px-3 py-2">
        <span className="h-2 w-2 rounded-full bg-primary" aria-hidden />
        <h2 className="flex-1 text-sm font-semibold">NC Copilot</h2>
        <span className="text-xs text-muted-foreground">{context}</span>
      </header>
      {gateway === false ? (
        <LlmOfflineNotice className="m-3" />
      ) : (
        <>
          <div className="min-h-0 flex-1 space-y-3 overflow-y-auto p-3" aria-live="polite">
            {messages.length === 0 && (
              <p className="flex h-full items-center justify-center text-center text-sm text-muted-foreground">
                Ask a question about this {name}
              </p>
            )}
            {messages.map((message) =>
              message.role === "user" ? (
                <div key={message.id} className="w-fit max-w-[85%] whitespace-pre-wrap rounded-lg bg-muted px-3 py-2 text-sm">
                  {message.content}
                </div>
              ) : (
                <div
                  key={message.id}
                  data-testid="copilot-answer"
                  className="ml-auto w-fit max-w-[90%] rounded-lg border-l-4 border-primary bg-background px-3 py-2 shadow-sm"
                >
                  {message.content === "" ? (
                    <span className="animate-pulse text-sm text-muted-foreground">Thinking...</span>
                  ) : (
                    <SafeMarkdown text={message.content} />
                  )}
                </div>
              ),
            )}
            <div ref={endRef} />
          </div>
          <div className="flex items-end gap-2 border-t p-2">
            <Textarea
              rows={1}
              value={input}
              onChange={(event) => setInput(event.target.value)}
              onKeyDown={onKeyDown}
              placeholder={`Ask about this ${name}...`}
              aria-label={`Copilot message input for ${name}`}
              disabled={streaming || gateway === null}
              className="min-h-0 resize-none"
            />
            <Button size="sm" aria-label="Send" disabled={streaming || gateway === null || input.trim() === ""} onClick={() => void send()}>
              ↑
            </Button>
          </div>
        </>
      )}
    </section>
  );
}
