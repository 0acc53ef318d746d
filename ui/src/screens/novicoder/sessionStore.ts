// The guided flow's session: held in memory only (it survives switching panels and is gone after
// a reload). At most one conversation turn is in flight; starting a turn, moving to a step,
// starting or resetting a session cancel the one before, and answers of a replaced session are
// dropped. Loading it changes nothing elsewhere: the page's start connects it to the New Project
// dialog and to sign-out (shell/guidedFlow.ts).

import { create } from "zustand";
import { isRetryableLlmError, llmErrorMessage } from "../../client/api";
import { invokeCommand } from "../../client/bridge";
import { failureText } from "../../client/logger";
import { sendNoviCoderTurn } from "./api";
import type { ExtractedFact, NoviCoderTurn } from "./records";
import { chooseWithDesktopDialog } from "../../client/folders";
import { notifyLlmError } from "../../client/llmNotice";
import { newMessageId, newTurnId } from "../../widgets/copilot/llmAvailability";
import {
  buildTurnContext,
  emptyDraft,
  historyEntryContent,
  mergeTurnResult,
  resetFields,
  type ChatMessage,
  type ProjectDraft,
} from "./draft";
import { createProjectFromDraft } from "./exportPlan";
import { redactScanResult } from "./scanPreview";
import { AUTO_TURN_PROMPT, featureKeyForStep, STEP_FIELDS, stepsForMode, type SessionMode, type StepId } from "./steps";

export const MAX_MESSAGES = 20;
const GENERIC_FAILURE = "Something went wrong. Please try again.";

// The error code a failed turn carries (the LLM errors name one), if any.
const failureCode = (failure: unknown): string | undefined =>
  typeof failure === "object" && failure !== null && "code" in failure && typeof failure.code === "string" ? failure.code : undefined;

interface SessionFields {
  sessionId: string;
  mode: SessionMode | null;
  currentStep: StepId;
  completedSteps: StepId[];
  isStreaming: boolean;
  messages: ChatMessage[];
  projectDraft: ProjectDraft;
  repoPath: string | null;
  scanResult: unknown;
  isScanning: boolean;
  scanError: string | null;
  // The desktop has no folder dialog: the page's own chooser is open.
  choosingFolder: boolean;
  // The user has seen what the scan would send and agreed to send it.
  scanConfirmed: boolean;
  // Secret-like values hidden from the scan result before it could be sent.
  scanRedactions: number;
  clarifyingAnswers: Record<string, string>;
  answeredClarifications: Record<string, string>;
  ideaRaw: string;
  extractedFacts: ExtractedFact[];
  lastTurn: { text: string; silent: boolean } | null;
}

interface SessionActions {
  startNewProject: (name?: unknown) => void;
  startExistingProject: () => void;
  scanProject: () => Promise<void>;
  scanFolder: (path: string) => Promise<void>;
  cancelFolderChoice: () => void;
  confirmScan: () => void;
  sendMessage: (text: string, silent?: boolean) => Promise<void>;
  retryLastTurn: () => void;
  setClarifyingAnswer: (question: string, option: string) => void;
  clearClarifyingAnswers: () => void;
  confirmStep: () => void;
  goToStep: (step: StepId) => void;
  resetSession: () => void;
  setDraftName: (name: string) => void;
  updateArchitectureSelection: (selection: { system_architecture?: string; design_pattern?: string }) => void;
  exportProject: () => Promise<string>;
}

export type NoviCoderSession = SessionFields & SessionActions;

function initialFields(): SessionFields {
  return {
    sessionId: newMessageId(),
    mode: null,
    currentStep: "idea_capture",
    completedSteps: [],
    isStreaming: false,
    messages: [],
    projectDraft: emptyDraft(),
    repoPath: null,
    scanResult: null,
    isScanning: false,
    scanError: null,
    choosingFolder: false,
    scanConfirmed: false,
    scanRedactions: 0,
    clarifyingAnswers: {},
    answeredClarifications: {},
    ideaRaw: "",
    extractedFacts: [],
    lastTurn: null,
  };
}

// The one cancellation handle of the turn in flight.
let inFlight: AbortController | null = null;
function cancelTurn(): void {
  inFlight?.abort();
  inFlight = null;
}

export const useNoviCoderSession = create<NoviCoderSession>()((set, get) => ({
  ...initialFields(),

  startNewProject: (name) => {
    cancelTurn();
    const draft = emptyDraft();
    draft.name = typeof name === "string" ? name.trim() : "";
    set({ ...initialFields(), mode: "new", projectDraft: draft });
  },

  startExistingProject: () => {
    cancelTurn();
    set({ ...initialFields(), mode: "existing", currentStep: "codebase_analysis" });
  },

  scanProject: async () => {
    const { sessionId } = get();
    set({ isScanning: true, scanError: null, choosingFolder: false });
    try {
      const choice = await chooseWithDesktopDialog();
      if (get().sessionId !== sessionId) return;
      if (choice.kind === "cancelled") return set({ isScanning: false });
      if (choice.kind === "no-dialog") return set({ isScanning: false, choosingFolder: true });
      await get().scanFolder(choice.path);
    } catch (failure) {
      if (get().sessionId !== sessionId) return;
      set({ isScanning: false, scanError: failureText(failure) });
    }
  },

  scanFolder: async (path) => {
    const { sessionId } = get();
    set({ isScanning: true, scanError: null, choosingFolder: false });
    try {
      const scanned = await invokeCommand<unknown>("novicoder_scan_codebase", { path });
      if (get().sessionId !== sessionId) return;
      // Only the redacted form is kept, so nothing else can be sent.
      const { result, count } = redactScanResult(scanned);
      set({ repoPath: path, scanResult: result, scanRedactions: count, scanConfirmed: false, isScanning: false, scanError: null });
    } catch (failure) {
      if (get().sessionId !== sessionId) return;
      set({ isScanning: false, scanError: failureText(failure) });
    }
  },

  cancelFolderChoice: () => set({ choosingFolder: false }),

  confirmScan: () => {
    if (get().scanResult) set({ scanConfirmed: true });
  },

  sendMessage: async (text, silent = false) => {
    const state = get();
    const isIdea = state.currentStep === "idea_capture" && !silent && text !== AUTO_TURN_PROMPT;
    const idea = state.ideaRaw !== "" ? state.ideaRaw : isIdea ? text : "";
    const draft = idea !== "" && state.projectDraft.description === "" ? { ...state.projectDraft, description: idea } : state.projectDraft;
    const now = Date.now();
    const placeholder: ChatMessage = { id: newMessageId(), role: "assistant", content: "", timestamp: now, step: state.currentStep };
    const added: ChatMessage[] = silent
      ? [placeholder]
      : [{ id: newMessageId(), role: "user", content: text, timestamp: now, step: state.currentStep }, placeholder];
    const messages = [...state.messages, ...added].slice(-MAX_MESSAGES);
    set({ messages, isStreaming: true, lastTurn: { text, silent }, ideaRaw: idea, projectDraft: draft });
    cancelTurn();
    const controller = new AbortController();
    inFlight = controller;
    const sessionId = state.sessionId;
    const changed = () => get().sessionId !== sessionId;

    const failWith = (content: string, errorCode: string) =>
      set((current) => ({
        isStreaming: false,
        messages: current.messages.map((m) => (m.id === placeholder.id ? { ...m, content, errorCode } : m)),
      }));

    try {
      const body = {
        feature: featureKeyForStep(state.currentStep, draft),
        turn_id: newTurnId(),
        conversation_history: messages.filter((m) => m.id !== placeholder.id).map((m) => ({ role: m.role, content: historyEntryContent(m) })),
        latest_message: text,
        current_step: state.currentStep,
        context: buildTurnContext({ ...get(), projectDraft: draft, ideaRaw: idea }),
      };
      if (changed()) return;
      let answer: NoviCoderTurn;
      try {
        answer = await sendNoviCoderTurn(body, controller.signal);
      } catch (failure) {
        if (controller.signal.aborted) return;
        if (changed()) return;
        const code = failureCode(failure);
        if (code === undefined) return failWith(GENERIC_FAILURE, "UNKNOWN");
        notifyLlmError(code);
        return failWith(llmErrorMessage(code), code);
      }
      if (changed()) return;
      const { reply, structured } = answer;
      set((current) => ({
        isStreaming: false,
        messages: current.messages.map((m) =>
          m.id === placeholder.id ? { ...m, content: reply, ...(structured ? { structuredData: structured } : {}) } : m,
        ),
        ...(structured
          ? {
              projectDraft: mergeTurnResult(structured, current.projectDraft),
              ...(structured.extracted_facts !== null ? { extractedFacts: structured.extracted_facts } : {}),
            }
          : {}),
      }));
    } catch {
      if (!changed()) failWith(GENERIC_FAILURE, "UNKNOWN");
    } finally {
      if (inFlight === controller) inFlight = null;
    }
  },

  retryLastTurn: () => {
    const state = get();
    if (state.isStreaming || !state.lastTurn) return;
    const last = state.messages[state.messages.length - 1];
    if (!last || last.role !== "assistant" || !last.errorCode || !isRetryableLlmError(last.errorCode)) return;
    set({ messages: state.messages.slice(0, -1) });
    void get().sendMessage(state.lastTurn.text, true);
  },

  setClarifyingAnswer: (question, option) =>
    set((state) => {
      const answers = { ...state.clarifyingAnswers };
      if (answers[question] === option) delete answers[question];
      else answers[question] = option;
      return { clarifyingAnswers: answers };
    }),

  clearClarifyingAnswers: () =>
    set((state) => ({ answeredClarifications: { ...state.answeredClarifications, ...state.clarifyingAnswers }, clarifyingAnswers: {} })),

  confirmStep: () =>
    set((state) => {
      const steps = stepsForMode(state.mode);
      const completed = state.completedSteps.includes(state.currentStep) ? state.completedSteps : [...state.completedSteps, state.currentStep];
      const index = steps.indexOf(state.currentStep);
      const next = index >= 0 && index < steps.length - 1 ? steps[index + 1] : state.currentStep;
      return { completedSteps: completed, currentStep: next };
    }),

  goToStep: (step) => {
    const wasWaiting = inFlight !== null || get().isStreaming;
    cancelTurn();
    set((state) => {
      const steps = stepsForMode(state.mode);
      const target = steps.indexOf(step);
      const current = steps.indexOf(state.currentStep);
      const base = { currentStep: step, clarifyingAnswers: {}, lastTurn: null, ...(wasWaiting ? { isStreaming: false } : {}) };
      if (target < 0 || target >= current) return base;
      const later = steps.slice(target);
      let draft = state.projectDraft;
      for (const s of later) draft = resetFields(draft, STEP_FIELDS[s]);
      return {
        ...base,
        completedSteps: state.completedSteps.filter((s) => !later.includes(s)),
        projectDraft: draft,
        ...(target === 0 ? { ideaRaw: "", extractedFacts: [] } : {}),
      };
    });
  },

  resetSession: () => {
    cancelTurn();
    set(initialFields());
  },

  setDraftName: (name) => set((state) => ({ projectDraft: { ...state.projectDraft, name } })),

  updateArchitectureSelection: (selection) =>
    set((state) => ({
      projectDraft: {
        ...state.projectDraft,
        ...(selection.system_architecture !== undefined ? { system_architecture: selection.system_architecture } : {}),
        ...(selection.design_pattern !== undefined ? { design_pattern: selection.design_pattern } : {}),
      },
    })),

  exportProject: () => {
    const { projectDraft, repoPath } = get();
    return createProjectFromDraft(projectDraft, repoPath);
  },
}));

