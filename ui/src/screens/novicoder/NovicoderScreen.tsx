// Novi Coder: guides a user with little engineering experience from an idea (or an existing
// codebase) to a complete project record, one confirmed step at a time. Each step is a
// conversation turn with the language model; its structured answer fills the project draft,
// and the last step creates the project.

import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { Check, FolderSearch, Lightbulb, RotateCcw } from "lucide-react";
import { Card, Input, Label, Textarea } from "../../widgets/basics";
import { Button } from "../../widgets/button";
import { cn } from "../../widgets/cn";
import { FolderChooser } from "../../widgets/folderPicker";
import { showToast } from "../../widgets/toast";
import { isRetryableLlmError } from "../../client/api";
import { useProjectStore } from "../../stores/stores";
import { LlmOfflineNotice, useGatewayConfigured } from "../../widgets/copilot/llmAvailability";
import type { ChatMessage, RichBlock } from "./draft";
import { formatBytes, outgoingFiles } from "./scanPreview";
import { useNoviCoderSession } from "./sessionStore";
import { StepResults } from "./StepResults";
import { AUTO_TURN_PROMPT, STEP_HELP, stepsForMode, STEP_TITLES, type StepId } from "./steps";

function WelcomeView({ offline }: { offline: boolean }) {
  const startNew = useNoviCoderSession((s) => s.startNewProject);
  const startExisting = useNoviCoderSession((s) => s.startExistingProject);
  const scan = useNoviCoderSession((s) => s.scanProject);
  const openExisting = () => {
    startExisting();
    void scan();
  };
  const card = (title: string, text: string, button: string, icon: JSX.Element, run: () => void) => (
    <Card
      className={cn("flex flex-1 flex-col gap-3 p-5", !offline && "cursor-pointer hover:border-primary")}
      onClick={offline ? undefined : run}
      aria-disabled={offline}
    >
      <div className="flex items-center gap-2">
        {icon}
        <h3 className="text-lg font-semibold">{title}</h3>
      </div>
      <p className="flex-1 text-sm text-muted-foreground">{text}</p>
      <Button
        disabled={offline}
        onClick={(event) => {
          event.stopPropagation();
          run();
        }}
      >
        {button}
      </Button>
    </Card>
  );
  return (
    <div className="mx-auto max-w-3xl space-y-6 p-8">
      <div className="space-y-1 text-center">
        <h2 className="text-2xl font-bold">Novi Coder</h2>
        <p className="text-muted-foreground">Turn your idea into a fully structured project specification in minutes.</p>
      </div>
      {offline && <LlmOfflineNotice />}
      <div className="flex flex-col gap-4 md:flex-row">
        {card(
          "New Project",
          "Start from an idea. I will guide you through goal definition, scope, tech stack, features, and phases.",
          "Start from Idea",
          <Lightbulb className="h-5 w-5 text-primary" aria-hidden />,
          () => startNew(),
        )}
        {card(
          "Existing Project",
          "Import an existing codebase. I will analyze the architecture, identify gaps, and generate a structured spec.",
          "Import Codebase",
          <FolderSearch className="h-5 w-5 text-primary" aria-hidden />,
          openExisting,
        )}
      </div>
    </div>
  );
}

function ScanStatusView() {
  const s = useNoviCoderSession();
  if (s.isScanning) {
    return (
      <div className="space-y-2 p-8 text-center">
        <p className="font-semibold">Scanning project…</p>
        <p className="text-sm text-muted-foreground">
          Reading the directory tree, package files, and any agent-instruction docs (CLAUDE.md, AGENTS.md, .cursorrules). No data leaves your machine until
          you confirm.
        </p>
      </div>
    );
  }
  if (s.scanError !== null) {
    return (
      <div className="space-y-3 p-8 text-center">
        <p className="font-semibold text-destructive">Scan failed</p>
        <p className="text-sm">{s.scanError}</p>
        <div className="flex justify-center gap-2">
          <Button onClick={() => void s.scanProject()}>Try Again</Button>
          <Button variant="outline" onClick={s.resetSession}>
            Cancel
          </Button>
        </div>
      </div>
    );
  }
  return (
    <div className="space-y-3 p-8 text-center">
      <p className="font-semibold">No project selected</p>
      <p className="text-sm text-muted-foreground">
        Pick the root directory of an existing project. I'll analyze the code, surface gaps in the spec, and generate a forward plan for the active phase.
      </p>
      <div className="flex justify-center gap-2">
        <Button onClick={() => void s.scanProject()}>Pick Directory</Button>
        <Button variant="outline" onClick={s.resetSession}>
          Cancel
        </Button>
      </div>
      <FolderChooser
        open={s.choosingFolder}
        onOpenChange={(open) => !open && s.cancelFolderChoice()}
        onChoose={(path) => void s.scanFolder(path)}
        title="Choose the project's root folder"
      />
    </div>
  );
}

// Before the first turn of an existing codebase: what would leave the machine, and a choice.
function ScanConfirmView() {
  const s = useNoviCoderSession();
  const files = outgoingFiles(s.scanResult);
  const total = files.reduce((sum, file) => sum + file.bytes, 0);
  return (
    <div className="mx-auto max-w-2xl space-y-3 p-6">
      <h3 className="text-lg font-semibold">Review what will be sent</h3>
      <p className="text-sm text-muted-foreground">
        Nothing has been sent yet. To analyse <span className="font-mono">{s.repoPath}</span>, these parts of the scan will be sent to the language model
        with every turn of this session:
      </p>
      <ul aria-label="Files to be sent" className="divide-y rounded-md border text-sm">
        {files.map((file) => (
          <li key={file.name} className="flex justify-between gap-2 px-3 py-1.5">
            <span className="truncate font-mono">{file.name}</span>
            <span className="shrink-0 text-muted-foreground">{formatBytes(file.bytes)}</span>
          </li>
        ))}
      </ul>
      <p className="text-sm">
        {files.length} {files.length === 1 ? "item" : "items"}, {formatBytes(total)} in total.{" "}
        {s.scanRedactions > 0
          ? `${s.scanRedactions} secret-like ${s.scanRedactions === 1 ? "value was" : "values were"} redacted.`
          : "No secret-like values were found."}
      </p>
      <div className="flex gap-2">
        <Button onClick={s.confirmScan}>Send and analyse</Button>
        <Button variant="outline" onClick={s.resetSession}>
          Cancel
        </Button>
      </div>
    </div>
  );
}

function StepProgressBar({ steps }: { steps: StepId[] }) {
  const current = useNoviCoderSession((s) => s.currentStep);
  const completed = useNoviCoderSession((s) => s.completedSteps);
  const goTo = useNoviCoderSession((s) => s.goToStep);
  const currentIndex = steps.indexOf(current);
  return (
    <nav aria-label="Steps" className="flex flex-wrap items-center gap-1 border-b px-4 py-2">
      {steps.map((step, i) => {
        const done = completed.includes(step);
        const isCurrent = step === current;
        const locked = i > currentIndex && !done;
        return (
          <div key={step} className="flex items-center gap-1">
            {i > 0 && <span className={cn("h-0.5 w-4", i <= currentIndex || done ? "bg-primary" : "bg-muted")} aria-hidden />}
            <button
              type="button"
              title={STEP_TITLES[step]}
              disabled={locked}
              aria-current={isCurrent ? "step" : undefined}
              onClick={() => goTo(step)}
              className={cn(
                "flex items-center gap-1 rounded-full px-2 py-1 text-xs",
                isCurrent && "bg-primary text-primary-foreground",
                !isCurrent && done && "bg-primary/15",
                locked && "opacity-40",
              )}
            >
              <span className="flex h-5 w-5 items-center justify-center rounded-full border text-[10px]">
                {done ? <Check className="h-3 w-3" aria-label="completed" /> : i + 1}
              </span>
              <span className="hidden lg:inline">{STEP_TITLES[step]}</span>
            </button>
          </div>
        );
      })}
    </nav>
  );
}

function StepHelpLink({ step }: { step: StepId }) {
  const [open, setOpen] = useState(false);
  const help = STEP_HELP[step];
  useEffect(() => setOpen(false), [step]);
  if (!help) return null;
  return (
    <div className="relative px-4 pt-2">
      <button type="button" className="text-xs underline underline-offset-2" aria-expanded={open} onClick={() => setOpen(!open)}>
        {help.label}
      </button>
      {open && (
        <div role="note" className="absolute z-10 mt-1 max-w-md rounded-md border bg-background p-3 text-sm shadow">
          {help.text}
        </div>
      )}
    </div>
  );
}

function RichTextBlocks({ blocks }: { blocks: RichBlock[] }) {
  const groups: RichBlock[][] = [];
  for (const block of blocks) {
    const last = groups[groups.length - 1];
    if (last && block.kind !== "paragraph" && last[0].kind === block.kind) last.push(block);
    else groups.push([block]);
  }
  const runs = (block: RichBlock) =>
    block.runs.map((run, i) => {
      let node: JSX.Element = <>{run.text}</>;
      if (run.code) node = <code className="rounded bg-muted px-1 font-mono text-xs">{node}</code>;
      if (run.bold) node = <strong>{node}</strong>;
      if (run.italic) node = <em>{node}</em>;
      return <span key={i}>{node}</span>;
    });
  return (
    <div className="space-y-1 text-sm">
      {groups.map((group, i) => {
        if (group[0].kind === "paragraph") return <p key={i}>{runs(group[0])}</p>;
        const items = group.map((block, j) => <li key={j}>{runs(block)}</li>);
        return group[0].kind === "bullet" ? (
          <ul key={i} className="list-disc pl-5">
            {items}
          </ul>
        ) : (
          <ol key={i} className="list-decimal pl-5">
            {items}
          </ol>
        );
      })}
    </div>
  );
}

function AssistantMessage({ message, last }: { message: ChatMessage; last: boolean }) {
  const retry = useNoviCoderSession((s) => s.retryLastTurn);
  const blocks = message.structuredData?.message_to_user ?? [];
  return (
    <div className="space-y-2">
      {message.content !== "" && <div className="w-fit max-w-[85%] whitespace-pre-wrap rounded-lg bg-muted px-3 py-2 text-sm">{message.content}</div>}
      {blocks.length > 0 && (
        <div className="w-fit max-w-[85%] rounded-lg bg-muted px-3 py-2">
          <RichTextBlocks blocks={blocks} />
        </div>
      )}
      {last && message.errorCode && isRetryableLlmError(message.errorCode) && (
        <Button size="sm" variant="outline" onClick={retry}>
          <RotateCcw className="h-3 w-3" aria-hidden /> Try again
        </Button>
      )}
      {message.structuredData && <StepResults step={message.step} result={message.structuredData} interactive={last} />}
    </div>
  );
}

function ChatArea() {
  const messages = useNoviCoderSession((s) => s.messages);
  const streaming = useNoviCoderSession((s) => s.isStreaming);
  const end = useRef<HTMLDivElement | null>(null);
  useEffect(() => {
    end.current?.scrollIntoView?.({ behavior: "smooth", block: "end" });
  }, [messages.length]);
  if (messages.length === 0) {
    return (
      <div className="flex flex-1 flex-col items-center justify-center gap-2 p-8 text-center">
        <h3 className="text-lg font-semibold">Describe your idea</h3>
        <p className="max-w-md text-sm text-muted-foreground">
          Tell me about the software you want to build. I will help you turn it into a structured project with phases, tasks, and specs.
        </p>
      </div>
    );
  }
  const lastMessage = messages[messages.length - 1];
  return (
    <div className="min-h-0 flex-1 space-y-3 overflow-y-auto p-4" aria-live="polite">
      {messages.map((message, i) =>
        message.role === "user" ? (
          <div key={message.id} className="ml-auto w-fit max-w-[85%] whitespace-pre-wrap rounded-lg bg-primary px-3 py-2 text-sm text-primary-foreground">
            {message.content}
          </div>
        ) : (
          <AssistantMessage key={message.id} message={message} last={i === messages.length - 1} />
        ),
      )}
      {streaming && lastMessage.content === "" && <div className="w-fit max-w-[85%] animate-pulse rounded-lg bg-muted px-3 py-2 text-sm">Thinking...</div>}
      <div ref={end} />
    </div>
  );
}

function ConfirmationGate({ steps }: { steps: StepId[] }) {
  const s = useNoviCoderSession();
  const lastAssistant = [...s.messages].reverse().find((m) => m.role === "assistant");
  if (s.isStreaming || s.currentStep === "review_create" || !lastAssistant || lastAssistant.step !== s.currentStep || !lastAssistant.structuredData) return null;
  const index = steps.indexOf(s.currentStep);
  return (
    <div className="flex items-center gap-3 border-t bg-muted/40 px-4 py-2 text-sm">
      <p className="flex-1">
        Ready to confirm <strong>{STEP_TITLES[s.currentStep]}</strong> and move on?
      </p>
      <Button size="sm" variant="outline" onClick={() => index > 0 && s.goToStep(steps[index - 1])}>
        Edit
      </Button>
      <Button size="sm" onClick={s.confirmStep}>
        Confirm &amp; Continue
      </Button>
    </div>
  );
}

function ReviewControls() {
  const name = useNoviCoderSession((s) => s.projectDraft.name);
  const setName = useNoviCoderSession((s) => s.setDraftName);
  const exportProject = useNoviCoderSession((s) => s.exportProject);
  const setProject = useProjectStore((s) => s.setProject);
  const [running, setRunning] = useState(false);

  async function create() {
    setRunning(true);
    try {
      const id = await exportProject();
      const shown = name.trim() === "" ? "Untitled Project" : name;
      setProject(id, shown);
      showToast.success(`Project "${shown}" created`);
    } catch (failure) {
      showToast.error(failure instanceof Error ? failure.message : "Failed to create project. Please try again.");
    } finally {
      setRunning(false);
    }
  }

  return (
    <div className="space-y-2 border-t p-4">
      <Label htmlFor="novicoder-project-name">Project Name</Label>
      <Input id="novicoder-project-name" value={name} placeholder="My New Project" onChange={(event) => setName(event.target.value)} />
      <Button className="w-full" disabled={running || name.trim() === ""} onClick={() => void create()}>
        {running ? "Creating Project..." : "Create Quorvane Project"}
      </Button>
    </div>
  );
}

function MessageInput() {
  const streaming = useNoviCoderSession((s) => s.isStreaming);
  const send = useNoviCoderSession((s) => s.sendMessage);
  const [text, setText] = useState("");
  const box = useRef<HTMLTextAreaElement | null>(null);

  const resize = () => {
    const element = box.current;
    if (!element) return;
    element.style.height = "auto";
    element.style.height = `${Math.min(element.scrollHeight, 160)}px`;
  };

  const submit = () => {
    const value = text.trim();
    if (value === "" || streaming) return;
    setText("");
    requestAnimationFrame(() => {
      if (box.current) box.current.style.height = "auto";
    });
    void send(value);
  };
  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key === "Enter" && !event.shiftKey) {
      event.preventDefault();
      submit();
    }
  };
  return (
    <div className="flex items-end gap-2 border-t p-3">
      <Textarea
        ref={box}
        rows={1}
        value={text}
        disabled={streaming}
        placeholder="Describe your idea..."
        aria-label="Message"
        className="max-h-40 min-h-0 resize-none overflow-y-auto"
        onChange={(event) => {
          setText(event.target.value);
          resize();
        }}
        onKeyDown={onKeyDown}
      />
      <Button disabled={streaming || text.trim() === ""} onClick={submit}>
        Send
      </Button>
    </div>
  );
}

// The automatic turn that opens every step after the first, and sends the answers picked on the
// step before.
function useAutomaticStepTurn() {
  const s = useNoviCoderSession();
  const answerOrder = useRef<string[]>([]);
  for (const question of Object.keys(s.clarifyingAnswers)) if (!answerOrder.current.includes(question)) answerOrder.current.push(question);
  answerOrder.current = answerOrder.current.filter((q) => q in s.clarifyingAnswers);

  useEffect(() => {
    const state = useNoviCoderSession.getState();
    if (state.mode === null || state.isStreaming || state.currentStep === "idea_capture") return;
    if (state.currentStep === "codebase_analysis" && (!state.scanResult || !state.scanConfirmed)) return;
    const lastAssistant = [...state.messages].reverse().find((m) => m.role === "assistant");
    if (lastAssistant && lastAssistant.step === state.currentStep) return;
    const picked = Object.keys(state.clarifyingAnswers);
    if (picked.length > 0) {
      const order = answerOrder.current.filter((q) => q in state.clarifyingAnswers);
      const lines = order.map((q) => `\n- ${q} → ${state.clarifyingAnswers[q]}`).join("");
      state.clearClarifyingAnswers();
      answerOrder.current = [];
      void state.sendMessage(`Here are my answers to your questions:${lines}`);
      return;
    }
    void state.sendMessage(AUTO_TURN_PROMPT, true);
  }, [s.mode, s.currentStep, s.isStreaming, s.messages, s.scanResult, s.scanConfirmed, s.clarifyingAnswers]);
}

function SessionView() {
  const s = useNoviCoderSession();
  useAutomaticStepTurn();
  const steps = stepsForMode(s.mode);
  const scanPending = s.mode === "existing" && (s.isScanning || s.scanError !== null || !s.scanResult);
  const confirmPending = s.mode === "existing" && !scanPending && !s.scanConfirmed;
  return (
    <div className="flex h-full min-h-0 flex-col">
      <header className="flex items-center gap-3 border-b px-4 py-3">
        <h2 className="text-lg font-semibold">Novi Coder</h2>
        <span className="text-sm text-muted-foreground">{s.mode === "new" ? "New Project" : "Existing Project"}</span>
        <Button size="sm" variant="outline" className="ml-auto" onClick={s.resetSession}>
          New Session
        </Button>
      </header>
      {scanPending ? (
        <ScanStatusView />
      ) : confirmPending ? (
        <ScanConfirmView />
      ) : (
        <>
          <StepProgressBar steps={steps} />
          <StepHelpLink step={s.currentStep} />
          <ChatArea />
          <ConfirmationGate steps={steps} />
          {s.currentStep === "review_create" ? s.messages.length > 0 && !s.isStreaming && <ReviewControls /> : <MessageInput />}
        </>
      )}
    </div>
  );
}

// A session started while the language model is unavailable (from the New Project dialog) has
// nothing to run: say so and offer the way back.
function OfflineSession() {
  const reset = useNoviCoderSession((s) => s.resetSession);
  return (
    <div className="space-y-3 p-8">
      <LlmOfflineNotice />
      <Button variant="outline" onClick={reset}>
        New Session
      </Button>
    </div>
  );
}

export function NovicoderScreen() {
  const mode = useNoviCoderSession((s) => s.mode);
  const gateway = useGatewayConfigured();
  if (mode === null) return <WelcomeView offline={gateway !== true} />;
  if (gateway === false) return <OfflineSession />;
  return <SessionView />;
}
