// The agent setup wizard: a five-step side sheet that picks the coding agent and its connection
// method, reviews them, says how the connection is made, and on the last step runs the agent's
// installer (Claude Code, Codex, Cursor) or shows a configuration to copy (any other MCP agent).
// Finishing hands the chosen agent to the owner; closing the sheet only closes it.
//
// The configuration to copy is the entry the installers write: the local MCP server's URL and the
// project's token in the Authorization header (the MCP server speaks HTTP only). The token is read
// only when the user asks to copy the entry, goes to the clipboard, and is never shown.

import { useState } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { ChevronDown, ChevronRight } from "lucide-react";
import { getProjectMcpEntry } from "../../client/endpoints";
import { mutations } from "./mutations";
import { queries } from "../../client/queries";
import { Badge, Checkbox, Label } from "../../widgets/basics";
import { Button } from "../../widgets/button";
import { cn } from "../../widgets/cn";
import { Sheet } from "../../widgets/overlays";
import { showToast } from "../../widgets/toast";
import { AgentInstallConfirmDialog, agentInstallFiles, useAgentInstallState } from "../../widgets/agentInstall";

export interface AgentEntry {
  id: string;
  name: string;
  description: string;
  harnesses: string[];
  maxContextTokens: number;
  supportsStructuredOutput: boolean;
  multiStepReliability: string;
  mcpConfigTemplate: string | null;
}

export const MCP_URL_PLACEHOLDER = "<this project's MCP URL>";
export const MCP_TOKEN_PLACEHOLDER = "<this project's token>";

// The MCP server entry for an agent Quorvane does not install, as the installers write theirs.
export function genericMcpEntry(url: string, token: string): string {
  return JSON.stringify({ mcpServers: { quorvane: { type: "http", url, headers: { Authorization: `Bearer ${token}` } } } }, null, 2);
}

export const GENERIC_TEMPLATE = genericMcpEntry(MCP_URL_PLACEHOLDER, MCP_TOKEN_PLACEHOLDER);

export const AGENT_CATALOGUE: readonly AgentEntry[] = [
  {
    id: "claude-code",
    name: "Claude Code",
    description: "Full CLAUDE.md-style markdown with generous context window.",
    harnesses: ["mcp-stdio", "claude-code-cli"],
    maxContextTokens: 100000,
    supportsStructuredOutput: true,
    multiStepReliability: "high",
    mcpConfigTemplate: null,
  },
  {
    id: "cursor",
    name: "Cursor",
    description: "Compact .cursorrules-style numbered rules for Cursor IDE.",
    harnesses: ["mcp-stdio", "cursorrules"],
    maxContextTokens: 32000,
    supportsStructuredOutput: false,
    multiStepReliability: "high",
    mcpConfigTemplate: null,
  },
  {
    id: "codex",
    name: "Codex",
    description: "AGENTS.md structured format for OpenAI Codex CLI.",
    harnesses: ["mcp-stdio", "agents-md"],
    maxContextTokens: 32000,
    supportsStructuredOutput: true,
    multiStepReliability: "high",
    mcpConfigTemplate: null,
  },
  {
    id: "generic-mcp",
    name: "Generic MCP",
    description: "Raw JSON output for any MCP-compatible agent.",
    harnesses: ["mcp-stdio"],
    maxContextTokens: 32000,
    supportsStructuredOutput: false,
    multiStepReliability: "medium",
    mcpConfigTemplate: GENERIC_TEMPLATE,
  },
];

export const CONNECTION_METHODS: Readonly<Record<string, { label: string; description: string }>> = {
  "mcp-stdio": { label: "MCP over HTTP (URL and token header)", description: "An MCP server entry with the local server's URL and the project's token in a request header. Works with most agents." },
  "claude-code-cli": { label: "Claude Code CLI", description: "Direct integration with the Claude Code command-line tool." },
  cursorrules: { label: ".cursorrules File", description: "Auto-generated .cursorrules file in your project root." },
  "agents-md": { label: "AGENTS.md", description: "Auto-generated AGENTS.md file for Codex CLI." },
};

export const AUTO_INSTALL_AGENTS = ["claude-code", "codex", "cursor"];

// Where a session must start to get the project's hooks: Claude Code and Gemini CLI read a
// project's hook settings only from the folder they start in; Codex finds them from a sub-folder.
export const START_NOTES: Readonly<Record<string, string>> = {
  "claude-code":
    "Start Claude Code at the project's root: it reads the project's hook settings only from the folder it starts in, so a session started in a sub-folder gets no Quorvane context and no rule checks.",
  gemini:
    "Start Gemini CLI at the project's root: it reads the project's hook settings only from the folder it starts in, so a session started in a sub-folder gets no Quorvane context and no rule checks.",
  codex: "Codex finds the project's hook settings from any sub-folder of the project as well.",
};

export const STEPS = [
  { id: "agent", label: "Select Agent" },
  { id: "harness", label: "Connection Method" },
  { id: "confirm", label: "Confirm" },
  { id: "instructions", label: "Setup" },
  { id: "mcp", label: "MCP" },
] as const;

export function connectionMethod(id: string): { label: string; description: string } {
  return CONNECTION_METHODS[id] ?? { label: id, description: "Connect via this method." };
}

export function fillTemplate(template: string, projectId: string | null | undefined): string {
  return template.split("<project-id>").join(projectId || "<project-id>");
}

export const tokensText = (tokens: number) => `${Math.round(tokens / 1000)}K tokens`;

function reliabilityClass(level: string): string {
  if (level === "high") return "bg-emerald-100 text-emerald-800 dark:bg-emerald-900 dark:text-emerald-100";
  if (level === "medium") return "bg-yellow-100 text-yellow-800 dark:bg-yellow-900 dark:text-yellow-100";
  return "bg-red-100 text-red-800 dark:bg-red-900 dark:text-red-100";
}

function findAgent(id: string | null): AgentEntry | undefined {
  return AGENT_CATALOGUE.find((agent) => agent.id === id);
}

// `onInstalled` runs as soon as an install succeeds: the agent is connected then, whether the
// user goes on through the wizard or closes it.
function AgentInstallerBlock({ agent, projectId, onInstalled }: { agent: AgentEntry; projectId: string | null; onInstalled: (agentId: string) => void }) {
  const state = useAgentInstallState(agent.id, projectId);
  const [confirming, setConfirming] = useState(false);
  const [details, setDetails] = useState(false);
  // Claude Code documents a personal, uncommitted place to approve the project's MCP server.
  const [approveMcp, setApproveMcp] = useState(false);
  const files = state.report?.files_written ?? [];
  return (
    <div className="flex flex-col gap-2 text-sm">
      <p>
        Quorvane will write the MCP server configuration and hook commands for <em>{agent.name}</em> into this project.
      </p>
      {START_NOTES[agent.id] && <p className="text-xs text-muted-foreground">{START_NOTES[agent.id]}</p>}
      <Button size="sm" className="w-fit" disabled={state.busy} onClick={() => setConfirming(true)}>
        {state.busy ? "Installing…" : state.report ? `Reinstall ${agent.name}` : `Install ${agent.name}`}
      </Button>
      {agent.id === "claude-code" && (
        <div className="flex items-center gap-2">
          <Checkbox id="approve-mcp" checked={approveMcp} onCheckedChange={(value) => setApproveMcp(value === true)} />
          <Label htmlFor="approve-mcp">Approve the Quorvane MCP server for me (.claude/settings.local.json, not shared)</Label>
        </div>
      )}
      <AgentInstallConfirmDialog
        open={confirming}
        agentName={agent.name}
        files={agentInstallFiles(agent.id, agent.id === "claude-code" && approveMcp)}
        onCancel={() => setConfirming(false)}
        onConfirm={() => {
          void state
            .install(state.report !== null, agent.id === "claude-code" && approveMcp)
            .then((report) => {
              if (report) onInstalled(agent.id);
            })
            .finally(() => setConfirming(false));
        }}
      />
      {state.report && (
        <div>
          <button type="button" className="flex items-center gap-1 text-sm" aria-expanded={details} onClick={() => setDetails(!details)}>
            {details ? <ChevronDown className="h-3 w-3" aria-hidden /> : <ChevronRight className="h-3 w-3" aria-hidden />}
            Installed: {files.length} file(s)
          </button>
          {details && (
            <ul className="mt-1 flex flex-col gap-0.5 pl-4 font-mono text-xs" aria-label="Installed files">
              {files.map((file) => (
                <li key={file}>{file}</li>
              ))}
              {(state.report.warnings ?? []).map((warning) => (
                <li key={warning} className="text-amber-600 dark:text-amber-400">
                  {warning}
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
      {(state.report?.notes ?? []).length > 0 && (
        <ul className="flex flex-col gap-1 text-xs" aria-label="Install notes">
          {(state.report?.notes ?? []).map((note) => (
            <li key={note}>{note}</li>
          ))}
        </ul>
      )}
      {state.error && <p className="text-sm text-red-600">Install failed: {state.error}</p>}
    </div>
  );
}

// The generic MCP entry: shown with its placeholders until the user asks to copy it; then the
// project's URL and token are read, the whole entry goes to the clipboard, and the URL (never the
// token) is shown in place of its placeholder.
export function GenericMcpBlock({ agentName, projectId }: { agentName: string; projectId: string | null }) {
  const [url, setUrl] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [copied, setCopied] = useState(false);
  const shown = genericMcpEntry(url ?? MCP_URL_PLACEHOLDER, MCP_TOKEN_PLACEHOLDER);
  const copy = async () => {
    if (!projectId) return;
    setBusy(true);
    try {
      const entry = await getProjectMcpEntry(projectId);
      if (!entry.mcp_url || !entry.mcp_token) throw new Error("the project has no MCP token");
      await navigator.clipboard.writeText(genericMcpEntry(entry.mcp_url, entry.mcp_token));
      setUrl(entry.mcp_url);
      setCopied(true);
      showToast.success(`${agentName} MCP config copied, with the project's token`);
    } catch (failure) {
      showToast.error(`Couldn't copy the MCP config: ${failure instanceof Error && failure.message ? failure.message : "copy failed"}`);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="flex flex-col gap-2 text-sm">
      <p className="text-muted-foreground">
        Add this server to {agentName}&apos;s MCP settings: the local server&apos;s URL, and this project&apos;s token in the Authorization
        header. Copying fills in both; the token opens this project&apos;s data, so keep the file it goes into out of git. After rotating the
        token, copy the entry again.
      </p>
      <pre className="overflow-auto rounded-md bg-muted p-3 text-xs" aria-label="MCP server entry">
        {shown}
      </pre>
      <Button size="sm" variant="outline" className="w-fit" disabled={!projectId || busy} onClick={() => void copy()}>
        {busy ? "Copying…" : copied ? "Copied, with the token" : "Copy with the project's token"}
      </Button>
      {!projectId && <p className="text-xs text-muted-foreground">Open a project to copy its entry.</p>}
    </div>
  );
}

function AgentMcpCard({
  agent,
  projectId,
  expanded,
  onToggle,
  onComplete,
}: {
  agent: AgentEntry;
  projectId: string | null;
  expanded: boolean;
  onToggle: () => void;
  onComplete: (agentId: string) => void;
}) {
  return (
    <div className="rounded-md border">
      <button type="button" className="flex w-full items-center gap-2 px-3 py-2 text-sm" aria-expanded={expanded} onClick={onToggle}>
        {expanded ? <ChevronDown className="h-4 w-4" aria-hidden /> : <ChevronRight className="h-4 w-4" aria-hidden />}
        <span className="font-medium">{agent.name}</span>
        <span className="ml-auto text-xs text-muted-foreground">{agent.harnesses.includes("mcp-stdio") ? "MCP over HTTP" : "no MCP"}</span>
      </button>
      {expanded && (
        <div className="border-t p-3">
          {AUTO_INSTALL_AGENTS.includes(agent.id) ? (
            <AgentInstallerBlock agent={agent} projectId={projectId} onInstalled={onComplete} />
          ) : agent.mcpConfigTemplate ? (
            <GenericMcpBlock agentName={agent.name} projectId={projectId} />
          ) : null}
        </div>
      )}
    </div>
  );
}

function ReportHookToggle({ projectId }: { projectId: string | null }) {
  const qc = useQueryClient();
  const settings = useQuery(queries.projectSettings(projectId));
  const update = useMutation(mutations(qc).updateProjectSettings);
  const [local, setLocal] = useState<boolean | null>(null);
  const checked = local ?? settings.data?.report_hook_enabled === true;
  const change = (value: boolean) => {
    if (!projectId) return;
    setLocal(value);
    update.mutate(
      { projectId, report_hook_enabled: value },
      {
        onError: (failure) => {
          setLocal(null);
          showToast.error(failure instanceof Error && failure.message ? failure.message : "Couldn't save this setting.");
        },
      },
    );
  };
  return (
    <div className="flex items-start gap-2">
      <Checkbox id="report-hook-toggle" checked={checked} onCheckedChange={(value) => change(value === true)} />
      <div>
        <Label htmlFor="report-hook-toggle">Enable semi-formal certificates on Review</Label>
        <p className="text-xs text-muted-foreground">
          Generates a structured report each time an agent flips a card to Review. Uses additional agent tokens — disabled by default.
        </p>
      </div>
    </div>
  );
}

export interface AgentSetupWizardProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  projectId: string | null;
  onComplete: (agentId: string) => void;
}

export function AgentSetupWizard({ open, onOpenChange, projectId, onComplete }: AgentSetupWizardProps) {
  const [step, setStep] = useState(0);
  const [agentId, setAgentId] = useState<string | null>(null);
  const [harness, setHarness] = useState<string | null>(null);
  const [expandedCard, setExpandedCard] = useState<string | null>(null);
  const agent = findAgent(agentId);
  const current = STEPS[step];
  const last = step === STEPS.length - 1;

  const finish = () => {
    if (agentId) onComplete(agentId);
    onOpenChange(false);
  };
  const next = () => {
    if (last) return finish();
    if (STEPS[step + 1].id === "mcp") setExpandedCard(agent ? agent.id : AGENT_CATALOGUE[0].id);
    setStep(step + 1);
  };
  const nextDisabled = (current.id === "agent" && !agentId) || (current.id === "harness" && !harness);

  return (
    <Sheet open={open} onOpenChange={onOpenChange} onClose={() => onOpenChange(false)} title="Agent Setup">
      <div className="flex h-full flex-col gap-4">
        <div className="flex gap-1" aria-hidden>
          {STEPS.map((s, index) => (
            <div key={s.id} className={cn("h-1 flex-1 rounded", index <= step ? "bg-primary" : "bg-muted")} />
          ))}
        </div>
        <p className="text-xs text-muted-foreground">
          Step {step + 1} of {STEPS.length}: {current.label}
        </p>
        <div className="min-h-0 flex-1 overflow-auto">
          {current.id === "agent" && (
            <div className="flex flex-col gap-3">
              <h3 className="text-lg font-semibold">Choose Your AI Agent</h3>
              <p className="text-sm text-muted-foreground">
                Select the agent you use for coding. This controls how Quorvane formats context for your agent.
              </p>
              <div className="grid grid-cols-2 gap-3">
                {AGENT_CATALOGUE.map((entry) => (
                  <button
                    key={entry.id}
                    type="button"
                    aria-pressed={entry.id === agentId}
                    onClick={() => {
                      setAgentId(entry.id);
                      setHarness(null);
                    }}
                    className={cn("flex flex-col gap-1 rounded-lg border p-3 text-left", entry.id === agentId && "border-primary ring-1 ring-primary")}
                  >
                    <span className="flex items-center gap-2">
                      <span className="font-medium">{entry.name}</span>
                      <Badge className={cn("border-transparent", reliabilityClass(entry.multiStepReliability))}>{entry.multiStepReliability}</Badge>
                    </span>
                    <span className="text-xs">{entry.description}</span>
                    <span className="text-xs text-muted-foreground">
                      {tokensText(entry.maxContextTokens)}
                      {entry.supportsStructuredOutput ? " Structured" : ""}
                    </span>
                  </button>
                ))}
              </div>
            </div>
          )}
          {current.id === "harness" &&
            (agent ? (
              <div className="flex flex-col gap-3">
                <h3 className="text-lg font-semibold">Connection Method</h3>
                <p className="text-sm text-muted-foreground">How should Quorvane connect to {agent.name}?</p>
                {agent.harnesses.map((id) => (
                  <button
                    key={id}
                    type="button"
                    aria-pressed={id === harness}
                    onClick={() => setHarness(id)}
                    className={cn("flex flex-col rounded-lg border p-3 text-left", id === harness && "border-primary ring-1 ring-primary")}
                  >
                    <span className="font-medium">{connectionMethod(id).label}</span>
                    <span className="text-xs text-muted-foreground">{connectionMethod(id).description}</span>
                  </button>
                ))}
              </div>
            ) : (
              <p className="text-sm">No agent selected.</p>
            ))}
          {current.id === "confirm" &&
            (agent ? (
              <div className="flex flex-col gap-3">
                <h3 className="text-lg font-semibold">Confirm Configuration</h3>
                <p className="text-sm text-muted-foreground">Review your setup before applying.</p>
                <dl className="divide-y rounded-md border text-sm">
                  {[
                    ["Agent", agent.name],
                    ["Connection Method", harness ? connectionMethod(harness).label : ""],
                    ["Context Budget", tokensText(agent.maxContextTokens)],
                  ].map(([label, value]) => (
                    <div key={label} className="flex justify-between px-3 py-2">
                      <dt className="text-muted-foreground">{label}</dt>
                      <dd>{value}</dd>
                    </div>
                  ))}
                  <div className="flex justify-between px-3 py-2">
                    <dt className="text-muted-foreground">Structured Output</dt>
                    <dd>
                      <Badge variant={agent.supportsStructuredOutput ? "default" : "secondary"}>{agent.supportsStructuredOutput ? "Yes" : "No"}</Badge>
                    </dd>
                  </div>
                  <div className="flex justify-between px-3 py-2">
                    <dt className="text-muted-foreground">Multi-Step Reliability</dt>
                    <dd>
                      <Badge variant="outline">{agent.multiStepReliability}</Badge>
                    </dd>
                  </div>
                </dl>
              </div>
            ) : (
              <p className="text-sm">No configuration to confirm.</p>
            ))}
          {current.id === "instructions" &&
            (agent ? (
              <div className="flex flex-col gap-3">
                <h3 className="text-lg font-semibold">Connect {agent.name}</h3>
                {agent.mcpConfigTemplate ? (
                  <>
                    <GenericMcpBlock agentName={agent.name} projectId={projectId} />
                    <div className="rounded-md bg-muted p-3 text-sm">
                      <p className="font-medium">Next steps:</p>
                      <ol className="list-decimal pl-5">
                        <li>Copy the configuration above, with the project&apos;s token</li>
                        <li>Open {agent.name} settings and find the MCP server config</li>
                        <li>Paste it there (an agent that takes only a URL and headers takes the same two values)</li>
                        <li>
                          Restart {agent.name} and verify with <Badge variant="outline">quorvane_get_project_context</Badge>
                        </li>
                      </ol>
                    </div>
                  </>
                ) : (
                  <>
                    <p className="text-sm text-muted-foreground">
                      Quorvane installs the MCP configuration and hook commands for {agent.name} automatically — no copy-paste required.
                    </p>
                    <div className="rounded-md bg-muted p-3 text-sm">
                      <p className="font-medium">Automatic install</p>
                      <p>
                        You&apos;ll run the install for {agent.name} in the final step of this wizard — Quorvane writes the MCP configuration and
                        hook commands for you.
                      </p>
                      {START_NOTES[agent.id] && <p className="mt-2">{START_NOTES[agent.id]}</p>}
                    </div>
                  </>
                )}
              </div>
            ) : (
              <p className="text-sm">No agent selected.</p>
            ))}
          {current.id === "mcp" && (
            <div className="flex flex-col gap-3">
              <h3 className="text-lg font-semibold">Connect this project to your AI agent.</h3>
              <p className="text-sm text-muted-foreground">
                Each Quorvane project gets its own MCP endpoint. The endpoint exposes only this project&apos;s spec, context, and constraints —
                pointing a different project&apos;s agent at this MCP would give it the wrong context. Install the MCP config in your agent now,
                or skip and install later from Settings.
              </p>
              {AGENT_CATALOGUE.map((entry) => (
                <AgentMcpCard
                  key={entry.id}
                  agent={entry}
                  projectId={projectId}
                  expanded={expandedCard === entry.id}
                  onToggle={() => setExpandedCard(expandedCard === entry.id ? null : entry.id)}
                  onComplete={onComplete}
                />
              ))}
              <hr />
              <ReportHookToggle projectId={projectId} />
              <Button variant="ghost" size="sm" className="w-fit" onClick={finish}>
                I&apos;ll do it later
              </Button>
            </div>
          )}
        </div>
        <div className="flex justify-between border-t pt-3">
          <Button variant="outline" disabled={step === 0} onClick={() => setStep(Math.max(0, step - 1))}>
            Back
          </Button>
          <Button disabled={nextDisabled} onClick={next}>
            {last ? "Done" : "Next"}
          </Button>
        </div>
      </div>
    </Sheet>
  );
}
