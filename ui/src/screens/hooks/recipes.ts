// What the hook sheet knows about hooks: the canonical trigger events, the hook-capable agents,
// the guided builder's recipes, actions and strictness cards, and a line of advice per agent and
// event with a link to that agent's documentation.

export const CANONICAL_TRIGGER_EVENTS = [
  "session_start",
  "user_prompt_submit",
  "pre_tool_use",
  "post_tool_use",
  "stop",
  "pre_compact",
  "pre_shell_execution",
] as const;

export function isCanonicalTrigger(value: string): boolean {
  return (CANONICAL_TRIGGER_EVENTS as readonly string[]).includes(value);
}

export const HOOK_AGENTS = [
  { id: "claude-code", label: "Claude Code" },
  { id: "codex", label: "Codex" },
  { id: "cursor", label: "Cursor" },
  { id: "gemini", label: "Gemini" },
  { id: "antigravity", label: "Antigravity" },
] as const;

export function hookCapableAgent(adapterId: unknown): string | null {
  return typeof adapterId === "string" && HOOK_AGENTS.some((agent) => agent.id === adapterId) ? adapterId : null;
}

export interface HookGate {
  id: string;
  label: string;
  hint: string;
  trigger: string | null;
  defaultFilter: string;
  suggestedName: string | null;
  pattern?: { label: string; placeholder: string };
}

export const HOOK_GATES: readonly HookGate[] = [
  {
    id: "all-edits",
    label: "All file edits",
    hint: "Trigger on every file write or edit (pre_tool_use + Edit|Write).",
    trigger: "pre_tool_use",
    defaultFilter: "Edit|Write",
    suggestedName: "Guard file edits",
  },
  {
    id: "shell-pattern",
    label: "Shell commands matching pattern",
    hint: "Gate shell execution by regex (pre_shell_execution).",
    trigger: "pre_shell_execution",
    defaultFilter: "",
    suggestedName: "Guard shell commands",
    pattern: { label: "Shell command pattern (regex)", placeholder: "e.g. ^(rm|sudo)\\b" },
  },
  {
    id: "mcp-tool",
    label: "Specific MCP tools",
    hint: "Gate calls to a named MCP tool, e.g. mcp__memory__.* (pre_tool_use).",
    trigger: "pre_tool_use",
    defaultFilter: "",
    suggestedName: "Guard MCP tool",
    pattern: { label: "MCP tool name pattern", placeholder: "e.g. mcp__memory__.*" },
  },
  {
    id: "end-of-turn",
    label: "End-of-turn",
    hint: "Run once after the agent finishes a turn (stop).",
    trigger: "stop",
    defaultFilter: "",
    suggestedName: "End-of-turn check",
  },
  {
    id: "session-start",
    label: "Session start",
    hint: "Run when a new session begins (session_start).",
    trigger: "session_start",
    defaultFilter: "",
    suggestedName: "Session-start context",
  },
  {
    id: "custom",
    label: "Custom event",
    hint: "Pick any of the seven canonical events — drops into free-form.",
    trigger: null,
    defaultFilter: "",
    suggestedName: null,
  },
];

// The hook client answers session start with the project's context; it has no prompt-submit
// event, so only that trigger offers the context injection.
export const INJECT_TRIGGERS: readonly string[] = ["session_start"];

// The agents whose output format the hook client speaks.
const CLIENT_AGENTS = ["claude-code", "codex", "cursor", "gemini"];

// The context-injection action in the form the installers write and the hook client takes:
// "<client> <agent> session-start <project id>". `${QUORVANE_HOOK_BIN}` is replaced by the
// client's quoted path when the agent's file is written. The agent decides the output format;
// without a hook-capable project agent the Claude Code format is used.
export function injectAction(projectId: string, projectAgent: string | null): string {
  const agent = injectAgent(projectAgent);
  return `\${QUORVANE_HOOK_BIN} ${agent} session-start ${projectId}`;
}

// The agent whose hook file the context injection goes into: the project's, where the hook
// client speaks its format, else Claude Code.
export function injectAgent(projectAgent: string | null): string {
  return projectAgent && CLIENT_AGENTS.includes(projectAgent) ? projectAgent : "claude-code";
}

// The words of a shell command as the shell splits them, quotes and backslashes taken off, an
// unquoted ";" a word of its own: `'/opt/q b/quorvane-hook' "claude-code" x\ y;` gives
// ["/opt/q b/quorvane-hook", "claude-code", "x y", ";"].
export function shellWords(command: string): string[] {
  const words: string[] = [];
  let word = "";
  let started = false;
  let quote: "'" | '"' | null = null;
  for (let i = 0; i < command.length; i++) {
    const c = command[i];
    if (quote === "'") {
      if (c === "'") quote = null;
      else word += c;
    } else if (quote === '"') {
      if (c === '"') quote = null;
      else if (c === "\\" && i + 1 < command.length && '"\\$`'.includes(command[i + 1])) word += command[++i];
      else word += c;
    } else if (c === "'" || c === '"') {
      quote = c;
      started = true;
    } else if (c === "\\" && i + 1 < command.length) {
      word += command[++i];
      started = true;
    } else if (/\s/.test(c) || c === ";") {
      if (started) words.push(word);
      if (c === ";") words.push(";");
      word = "";
      started = false;
    } else {
      word += c;
      started = true;
    }
  }
  if (started) words.push(word);
  return words;
}

// Whether a hook command is the hook client's session-start context injection for this project,
// however the client's path is spelt or quoted: `${QUORVANE_HOOK_BIN} <agent> session-start <id>`,
// a path ending in quorvane-hook in its place, or the installers' guarded form
// `f="…/quorvane-hook"; [ -x "$f" ] || exit 0; exec "$f" <agent> session-start '<id>'`.
export function isInjectCommand(command: string, projectId: string): boolean {
  const segments: string[][] = [[]];
  for (const word of shellWords(command)) {
    if (word === ";") segments.push([]);
    else segments[segments.length - 1].push(word);
  }
  const last = segments[segments.length - 1];
  const run = last[0] === "exec" ? last.slice(1) : last;
  if (run.length !== 4) return false;
  const [client, agent, event, project] = run;
  // "$f" or "${f}": the value an earlier segment assigned to it.
  const variable = /^\$\{?([A-Za-z_][A-Za-z0-9_]*)\}?$/.exec(client)?.[1];
  let path = client;
  if (variable && variable !== "QUORVANE_HOOK_BIN") {
    const assigned = segments
      .slice(0, -1)
      .map((segment) => (segment.length === 1 ? /^([A-Za-z_][A-Za-z0-9_]*)=(.*)$/.exec(segment[0]) : null))
      .filter((match) => match && match[1] === variable)
      .pop();
    if (!assigned) return false;
    path = assigned[2];
  }
  return (
    (path === "${QUORVANE_HOOK_BIN}" || path.split("/").pop() === "quorvane-hook") &&
    CLIENT_AGENTS.includes(agent) &&
    event === "session-start" &&
    project === projectId
  );
}

// Every hook command in an agent's hook file: the string values of its "command" members, at
// any depth.
export function commandsIn(document: unknown): string[] {
  const found: string[] = [];
  const walk = (value: unknown) => {
    if (Array.isArray(value)) value.forEach(walk);
    else if (value && typeof value === "object") {
      for (const [key, member] of Object.entries(value)) {
        if (key === "command" && typeof member === "string") found.push(member);
        else walk(member);
      }
    }
  };
  walk(document);
  return found;
}

// Whether an agent's hook file (its text, as the install preview shows it) already runs the
// context injection for this project.
export function fileInjects(text: string | undefined, projectId: string): boolean {
  if (!text) return false;
  let document: unknown;
  try {
    document = JSON.parse(text);
  } catch {
    return false;
  }
  return commandsIn(document).some((command) => isInjectCommand(command, projectId));
}

export const DRIFT_CHOICES = [
  { value: "low", label: "Low", text: "Tolerate small mismatches between current state and spec." },
  { value: "medium", label: "Medium", text: "Warn on noticeable drift; block on major drift." },
  { value: "high", label: "High", text: "Strict — block on any deviation from spec." },
] as const;

export const FAIL_MODE_CHOICES = [
  { value: "open", label: "Open", text: "Allow the agent to continue if the hook script fails or times out." },
  { value: "closed", label: "Closed", text: "Block the agent if the hook script fails (security-critical hooks only)." },
] as const;

export interface HookGuidance {
  agent: string;
  event: string;
  bestPractice: string;
  caveat?: string;
  docs: string;
}

const DOCS: Record<string, string> = {
  "claude-code": "https://docs.anthropic.com/en/docs/claude-code/hooks",
  codex: "https://developers.openai.com/codex/hooks",
  cursor: "https://cursor.com/docs/agent/hooks",
  gemini: "https://geminicli.com/docs/hooks/",
  antigravity: "https://antigravity.google/",
};

type Row = [string, string, string, string?];

const ROWS: Row[] = [
  ["claude-code", "session_start", "Fires when a session begins or resumes. Use to inject project-wide context. Plain stdout becomes additional context."],
  ["claude-code", "user_prompt_submit", "Fires before Claude processes the prompt. Inject context via hookSpecificOutput.additionalContext. Most common Quorvane integration point."],
  ["claude-code", "pre_tool_use", "Fires before any tool call. Use to enforce policies or block destructive operations. Exit 2 or permissionDecision: 'deny' blocks."],
  ["claude-code", "post_tool_use", "Fires after a tool completes. Read tool_response and consider feeding additional context via additionalContext."],
  ["claude-code", "stop", "Fires at end of turn. Decision: 'block' prevents the stop and continues the conversation."],
  ["claude-code", "pre_compact", "Fires before context compaction. Decision: 'block' prevents compaction."],
  ["claude-code", "pre_shell_execution", "Synthesized via PreToolUse with matcher 'Bash'. Use to gate shell commands by pattern."],
  ["codex", "session_start", "Loads developer context at session start. Plain stdout or JSON additionalContext both supported.", "Project-local hooks load only when the project is marked trusted in Codex."],
  ["codex", "user_prompt_submit", "Fires before each user prompt is sent. Quorvane's primary integration point."],
  ["codex", "pre_tool_use", "Multiple matching hooks run concurrently — one hook can't prevent another from starting. Use permissionDecision: 'deny' to block.", "Codex requires [features] codex_hooks = true in config.toml."],
  ["codex", "post_tool_use", "Cannot undo executed side effects. Use to feed corrective feedback via additionalContext."],
  ["codex", "stop", "Decision: 'block' with reason auto-creates a continuation prompt."],
  ["codex", "pre_compact", "Codex does not support pre-compact hooks; this event is a graceful no-op for cross-agent portability.", "No-op on Codex."],
  ["codex", "pre_shell_execution", "Synthesized via PreToolUse with matcher '^Bash$'."],
  ["cursor", "session_start", "Set environment for the session via the env output field; injected into all subsequent hook executions."],
  ["cursor", "user_prompt_submit", "Maps to beforeSubmitPrompt. Continue: false aborts the prompt."],
  ["cursor", "pre_tool_use", "Most powerful event — can approve, deny, ask, or modify tool input. Set failClosed: true for security-critical hooks."],
  ["cursor", "post_tool_use", "Fires after successful tool execution. Use for audit logging."],
  ["cursor", "stop", "Maps to stop event when the agent loop ends. followup_message auto-submits next iteration."],
  ["cursor", "pre_compact", "Fires before context compaction. user_message can guide the compaction."],
  ["cursor", "pre_shell_execution", "Native event — beforeShellExecution. Most granular shell-gating across the supported agents."],
  ["gemini", "session_start", "Lifecycle hook — advisory only, cannot block operations."],
  ["gemini", "user_prompt_submit", "Maps to BeforeAgent. Fires after user prompt submission, before planning begins."],
  ["gemini", "pre_tool_use", "Maps to BeforeTool. Stdin/stdout JSON only — no plain text on stdout. Decision: 'deny' blocks.", "Hooks must not print non-JSON to stdout — even one stray print breaks parsing."],
  ["gemini", "post_tool_use", "Maps to AfterTool. Use to redact sensitive output via hookSpecificOutput."],
  ["gemini", "stop", "Maps to AfterAgent. Fires once per turn after the model's final response."],
  ["gemini", "pre_compact", "Maps to PreCompress. Advisory only."],
  ["gemini", "pre_shell_execution", "Synthesized via BeforeTool with matcher 'run_shell_command'."],
  ["antigravity", "session_start", "Antigravity does not support hooks. Quorvane writes a rules-file (AGENTS.md) instead. Best-effort, agent-compliance dependent.", "No enforcement floor — relies on the model voluntarily reading the rules file."],
  ["antigravity", "user_prompt_submit", "Antigravity does not support hooks. Quorvane writes a rules-file (AGENTS.md) instead. Best-effort, agent-compliance dependent.", "No enforcement floor."],
  ["antigravity", "pre_tool_use", "Antigravity does not support hooks. Use the rules-file fallback only.", "No enforcement floor."],
  ["antigravity", "post_tool_use", "Antigravity does not support hooks. Use the rules-file fallback only.", "No enforcement floor."],
  ["antigravity", "stop", "Antigravity does not support hooks. Use the rules-file fallback only.", "No enforcement floor."],
  ["antigravity", "pre_compact", "Antigravity does not support hooks. Use the rules-file fallback only.", "No enforcement floor."],
  ["antigravity", "pre_shell_execution", "Antigravity does not support hooks. Use the rules-file fallback only.", "No enforcement floor."],
];

export const AGENT_HOOK_GUIDANCE: readonly HookGuidance[] = ROWS.map(([agent, event, bestPractice, caveat]) => ({
  agent,
  event,
  bestPractice,
  caveat,
  docs: DOCS[agent],
}));

export function guidanceFor(agent: string | null, event: string): HookGuidance | undefined {
  if (!agent) return undefined;
  return AGENT_HOOK_GUIDANCE.find((row) => row.agent === agent && row.event === event);
}
