#include "hook/hook_client.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>

#include "hook/hook_proof.h"
#include "integrations/adapters.h"
#include "hook/loopback_http.h"
#include "hook/private_file.h"
#include "hook/refused_sessions.h"
#include "hook/skip_window.h"

namespace quorvane::hook_client {

namespace {

namespace fs = std::filesystem;
namespace adapters = integrations::adapters;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::size_t kMaxManifestBytes = 4 * 1024 * 1024;

// The prompt instruction for a model without Quorvane's tools (Claude Code with the project's
// server declined or not yet approved): what binds, and how the rules reach it, asking no call.
constexpr std::string_view kNoToolsPromptInstruction =
    "Quorvane governs this project: the decisions and constraints given at session start are binding for all work "
    "\u2014 analysis and recommendations included, not just code edits. The rules of each file reach you with your tool "
    "calls on it; Quorvane's MCP tools are not available in this session.";
// What the model is told, in place of any instruction to use the tools, when the application
// is not reached; it asks nothing of the model.
constexpr std::string_view kOfflineNotice =
    "Quorvane is not running: its tools (quorvane_get_project_context, quorvane_list_decisions and the others) are "
    "unavailable in this session, and this project's rules and decisions are not being checked.";
constexpr std::string_view kOfflineUserNotice =
    "Quorvane is not running: this project's rules are not being checked in this session.";
// How the session-start envelope begins before its first digest is written.
constexpr std::string_view kPlaceholderStart = "Quorvane project context is initializing.";

std::optional<std::string> text_member(const json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  std::string value = it->get<std::string>();
  if (value.empty()) return std::nullopt;
  return value;
}

// The members of tool_input that name the tool's file, in the order they are tried.
std::vector<const char*> path_members(Agent agent) {
  switch (agent) {
    case Agent::ClaudeCode:
    case Agent::Codex:
      return {"file_path", "notebook_path", "path"};
    case Agent::Cursor:
      return {"file_path", "path", "target_file"};
    case Agent::Gemini:
      return {"file_path", "absolute_path", "path"};
  }
  return {};
}

// The event's working folder: its own, Cursor's first workspace root, else the fallback.
fs::path base_folder(Agent agent, const json& event, const fs::path& fallback) {
  if (auto cwd = text_member(event, "cwd"); cwd && fs::path(*cwd).is_absolute()) return *cwd;
  if (agent == Agent::Cursor) {
    auto roots = event.find("workspace_roots");
    if (roots != event.end() && roots->is_array() && !roots->empty() && (*roots)[0].is_string()) {
      fs::path root = (*roots)[0].get<std::string>();
      if (root.is_absolute()) return root;
    }
  }
  return fallback;
}

std::string_view trim_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

std::optional<std::string> read_small_file(const fs::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  text.resize(limit + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > limit) return std::nullopt;
  return text;
}

// What one hook answer hands over: its context and its warning, if any.
// A refusal (403) hands over its warning only: why the session is not served.
void take_answer(const std::optional<HttpAnswer>& answer, Delivery& delivery) {
  if (!answer || (answer->status != 200 && answer->status != 403)) return;
  json body = json::parse(answer->body, nullptr, /*allow_exceptions=*/false);
  if (!body.is_object()) return;
  if (auto context = text_member(body, "context"); context && answer->status == 200) {
    if (!delivery.context.empty()) delivery.context += '\n';
    delivery.context += *context;
  }
  auto notification = body.find("notification");
  if (notification == body.end()) return;
  auto message = text_member(*notification, "message");
  if (!message) return;
  const auto level = text_member(*notification, "level");
  if (level == "warning") delivery.warnings.push_back(*message);
  // What the context already tells the model in full: for the user alone.
  if (level == "notice" && answer->status == 200) delivery.notices.push_back(*message);
}

// The session id a session start answered: 32 lowercase hexadecimal characters, else none (an
// answer of any other shape is not repeated to the model).
std::optional<std::string> session_of(const std::string& body) {
  const json answer = json::parse(body, nullptr, /*allow_exceptions=*/false);
  auto id = text_member(answer, "session_id");
  if (!id || id->size() != 32) return std::nullopt;
  if (!std::all_of(id->begin(), id->end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return std::nullopt;
  }
  return id;
}

// Whether a session start's answer continued a resumed conversation's session.
bool resumed_session(const std::string& body) {
  const json answer = json::parse(body, nullptr, /*allow_exceptions=*/false);
  return text_member(answer, "continued") == "resume";
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

std::string dump(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

// The agent's row of the budgets: every agent the client serves has one.
const adapters::HookBudget& budget_of(Agent agent) {
  // By name, not by the row's address: an instrumented build cannot compare a global's address
  // in a constant expression.
  static_assert(std::ranges::all_of(std::array<std::string_view, 4>{"claude-code", "codex", "cursor", "gemini"},
                                    [](std::string_view name) {
                                      return std::ranges::any_of(adapters::kHookBudgets,
                                                                 [&](const auto& row) { return row.agent == name; });
                                    }));
  static_assert(std::ranges::all_of(adapters::kHookBudgets,
                                    [](const auto& row) { return row.budget <= kMaxContextOutputBytes; }));
  return *adapters::hook_budget(agent_name(agent));
}

// What the model reads: the context, then each warning on a line of its own (a warning shown to
// the user only would leave the agent unaware of what it should correct).
std::string joined_text(const Delivery& delivery) {
  std::string text = delivery.context;
  for (const auto& warning : delivery.warnings) {
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += warning;
  }
  return text;
}

// The room of the answer, in the agent's unit.
std::size_t room_of(Agent agent, const Delivery& delivery) {
  const std::size_t budget = budget_of(agent).budget;
  return delivery.room ? std::min(*delivery.room, budget) : budget;
}

// The text cut to the answer's room, at a line's end where one is near, with a note at the cut:
// an agent given more than its budget in one hook answer drops all of it, or its middle.
std::string capped(Agent agent, std::string text, std::size_t room, bool tools) {
  const adapters::TextUnit unit = budget_of(agent).unit;
  if (adapters::text_size(unit, text) <= room) return text;
  const std::string_view kNote =
      tools ? "\n[Quorvane cut this hook's context here: the rest comes with later tool calls on these files, "
              "or read it with the quorvane_check_constraint tool]"
            : "\n[Quorvane cut this hook's context here: the rest comes with later tool calls on these files]";
  const std::size_t note = adapters::text_size(unit, kNote);
  std::size_t keep = adapters::prefix_within(unit, text, room > note ? room - note : 0);
  if (auto line = text.rfind('\n', keep); line != std::string::npos && line > keep / 2) keep = line;
  text.resize(keep);
  text += kNote;
  return text;
}

std::string model_text(Agent agent, const Delivery& delivery) {
  return capped(agent, joined_text(delivery), room_of(agent, delivery), delivery.mcp_tools);
}

// Gemini CLI shows "<" and ">" of hook context to the model as "&lt;" and "&gt;": there the
// context envelope's tags are written with brackets, which it shows as written.
std::string gemini_markup(std::string text) {
  constexpr std::string_view kOpen = "<quorvane_user_context ";
  constexpr std::string_view kClose = "</quorvane_user_context>";
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const bool line_start = at == 0 || text[at - 1] == '\n';
    std::string_view rest = std::string_view(text).substr(at);
    if (line_start && rest.starts_with(kClose)) {
      out += "[/quorvane_user_context]";
      at += kClose.size();
      continue;
    }
    if (line_start && rest.starts_with(kOpen)) {
      const std::size_t end = rest.find('\n');
      std::string_view tag = rest.substr(0, end);
      if (tag.ends_with('>')) {
        out += '[';
        out += tag.substr(1, tag.size() - 2);
        out += ']';
        at += tag.size();
        continue;
      }
    }
    out += text[at++];
  }
  return out;
}

std::string joined_messages(const Delivery& delivery) {
  std::vector<std::string> all = delivery.warnings;
  all.insert(all.end(), delivery.notices.begin(), delivery.notices.end());
  return join_lines(all);
}

// {"hookSpecificOutput": {"hookEventName", "additionalContext"}} for the model, with the
// warnings and notices as "systemMessage" for the user; none when there is nothing to say.
// Gemini CLI run headless prints a session start's "systemMessage" on standard error itself and
// then again as a hook warning of its own, unless the hook asks "suppressOutput"; that flag hides
// nothing else (its interactive screen shows the message once either way), so its session start
// asks it.
std::optional<std::string> hook_specific(Agent agent, std::string_view event_name, const Delivery& delivery) {
  if (delivery.context.empty() && delivery.warnings.empty() && delivery.notices.empty()) return std::nullopt;
  const bool gemini = agent == Agent::Gemini;
  ordered_json out = ordered_json::object();
  std::string text = model_text(agent, delivery);
  if (gemini) text = gemini_markup(std::move(text));
  if (!text.empty()) out["hookSpecificOutput"] = {{"hookEventName", event_name}, {"additionalContext", std::move(text)}};
  if (!delivery.warnings.empty() || !delivery.notices.empty()) {
    out["systemMessage"] = joined_messages(delivery);
    if (gemini && event_name == "SessionStart") out["suppressOutput"] = true;
  }
  return dump(out);
}

std::optional<std::string> cursor_context(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return dump(ordered_json{{"additional_context", text}});
}

std::optional<uint16_t> discover_port(const fs::path& home) {
  if (home.empty()) return std::nullopt;
  auto text = read_small_file(home / ".quorvane" / "manifest.json", kMaxManifestBytes);
  if (!text) return std::nullopt;
  return port_from_manifest(*text);
}

}  // namespace

std::optional<Agent> parse_agent(std::string_view text) {
  if (text == "claude-code") return Agent::ClaudeCode;
  if (text == "codex") return Agent::Codex;
  if (text == "cursor") return Agent::Cursor;
  if (text == "gemini") return Agent::Gemini;
  return std::nullopt;
}

std::optional<Event> parse_event(std::string_view text) {
  if (text == "session-start") return Event::SessionStart;
  if (text == "pre-tool-use") return Event::PreToolUse;
  if (text == "post-tool-use") return Event::PostToolUse;
  return std::nullopt;
}

std::string_view agent_name(Agent agent) {
  switch (agent) {
    case Agent::ClaudeCode: return "claude-code";
    case Agent::Codex: return "codex";
    case Agent::Cursor: return "cursor";
    case Agent::Gemini: return "gemini";
  }
  return "";
}

std::vector<std::string> patch_targets(std::string_view patch) {
  static constexpr std::array<std::string_view, 4> kMarkers = {"*** Add File: ", "*** Update File: ",
                                                               "*** Delete File: ", "*** Move to: "};
  std::vector<std::string> out;
  while (!patch.empty()) {
    auto end = patch.find('\n');
    std::string_view line = patch.substr(0, end);
    patch = end == std::string_view::npos ? std::string_view() : patch.substr(end + 1);
    for (std::string_view marker : kMarkers) {
      if (!line.starts_with(marker)) continue;
      std::string path(trim_line(line.substr(marker.size())));
      if (!path.empty() && std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
    }
  }
  return out;
}

AgentInput read_agent_input(Agent agent, const json& event, const fs::path& fallback_cwd) {
  AgentInput input;
  if (!event.is_object()) return input;
  auto session = agent == Agent::Cursor ? text_member(event, "conversation_id") : std::nullopt;
  if (!session) session = text_member(event, "session_id");
  if (session) input.session_key = std::string(agent_name(agent)) + ":" + *session;
  input.tool = text_member(event, "tool_name").value_or("");
  if (auto source = text_member(event, "source"); source && source->size() <= kMaxSourceBytes) input.source = *source;

  std::vector<std::string> named;
  auto tool_input = event.find("tool_input");
  if (tool_input != event.end() && tool_input->is_object()) {
    if (agent == Agent::Codex && input.tool == "apply_patch") {
      auto patch = text_member(*tool_input, "command");
      if (!patch) patch = text_member(*tool_input, "patch");
      if (patch) named = patch_targets(*patch);
    } else {
      for (const char* member : path_members(agent)) {
        if (auto path = text_member(*tool_input, member)) {
          named.push_back(*path);
          break;
        }
      }
    }
  }
  const fs::path base = base_folder(agent, event, fallback_cwd);
  if (base.is_absolute()) input.cwd = base.lexically_normal().string();
  for (const auto& path : named) {
    if (input.targets.size() == kMaxTargets) break;
    fs::path target(path);
    if (target.is_relative() && !base.empty()) target = base / target;
    std::string normal = target.lexically_normal().string();
    if (std::find(input.targets.begin(), input.targets.end(), normal) == input.targets.end()) {
      input.targets.push_back(std::move(normal));
    }
  }
  return input;
}

std::optional<std::string> render_output(Agent agent, Event event, const Delivery& delivery) {
  switch (agent) {
    case Agent::ClaudeCode:
    case Agent::Codex:
      if (event == Event::SessionStart) return hook_specific(agent, "SessionStart", delivery);
      if (event == Event::PreToolUse) return hook_specific(agent, "PreToolUse", delivery);
      return hook_specific(agent, "PostToolUse", delivery);
    case Agent::Cursor:
      if (event == Event::PreToolUse) return std::nullopt;
      return cursor_context(model_text(agent, delivery));
    case Agent::Gemini:
      if (event == Event::SessionStart) return hook_specific(agent, "SessionStart", delivery);
      if (event == Event::PostToolUse) return hook_specific(agent, "AfterTool", delivery);
      return std::nullopt;
  }
  return std::nullopt;
}

std::size_t answer_budget(Agent agent) { return budget_of(agent).budget; }

std::size_t model_size(Agent agent, std::string_view text) { return adapters::text_size(budget_of(agent).unit, text); }

namespace {

// Gemini CLI's read of part of a file begins with a notice of its own, at most this long, before
// the file's lines.
constexpr std::size_t kGeminiReadNoticeBytes = 1024;
constexpr std::string_view kGeminiContentMarker = "\n--- FILE CONTENT (truncated) ---\n";
constexpr std::string_view kGeminiShowingLines = "Showing lines ";

// The text of a tool's output in an AfterTool event, when it is text.
std::optional<std::string_view> tool_output_text(const json& event) {
  if (!event.is_object()) return std::nullopt;
  auto response = event.find("tool_response");
  if (response == event.end() || !response->is_object()) return std::nullopt;
  auto content = response->find("llmContent");
  if (content == response->end() || !content->is_string()) return std::nullopt;
  return std::string_view(content->get_ref<const std::string&>());
}

}  // namespace

std::size_t gemini_room(const json& event) {
  const auto& budget = budget_of(Agent::Gemini);
  std::size_t output = 0;
  if (auto text = tool_output_text(event)) {
    output = text->size();
  } else if (event.is_object()) {
    // Output of another shape: its JSON text is no smaller than what Gemini CLI counts of it.
    if (auto response = event.find("tool_response"); response != event.end() && response->is_object()) {
      if (auto content = response->find("llmContent"); content != response->end()) {
        output = content->dump(-1, ' ', false, json::error_handler_t::replace).size();
      }
    }
  }
  const std::size_t used = output + budget.framing;
  if (used >= budget.tool_result_limit) return 0;
  return std::min(budget.budget, budget.tool_result_limit - used);
}

std::optional<json> gemini_shorter_read(const json& event) {
  const auto& budget = budget_of(Agent::Gemini);
  if (!event.is_object() || text_member(event, "tool_name") != "read_file") return std::nullopt;
  // A read the hook asked for in place of another is not shortened again.
  if (text_member(event, "original_request_name")) return std::nullopt;
  if (gemini_room(event) >= budget.budget) return std::nullopt;
  auto input = event.find("tool_input");
  auto output = tool_output_text(event);
  if (input == event.end() || !input->is_object() || !output) return std::nullopt;
  std::string_view lines = *output;
  uint64_t first = 1;
  if (auto marker = lines.find(kGeminiContentMarker); marker != std::string_view::npos) {
    // Part of the file already: its notice says from which line.
    auto showing = lines.substr(0, marker).find(kGeminiShowingLines);
    if (showing == std::string_view::npos) return std::nullopt;
    std::string_view number = lines.substr(showing + kGeminiShowingLines.size());
    first = 0;
    std::size_t digits = 0;
    while (digits < number.size() && digits < 12 && number[digits] >= '0' && number[digits] <= '9') {
      first = first * 10 + static_cast<uint64_t>(number[digits++] - '0');
    }
    if (digits == 0 || first == 0) return std::nullopt;
    lines = lines.substr(marker + kGeminiContentMarker.size());
  } else if (auto start = input->find("start_line"); start != input->end()) {
    if (!start->is_number_integer() || start->get<int64_t>() <= 0) return std::nullopt;
    first = static_cast<uint64_t>(start->get<int64_t>());
  }
  const std::size_t target = budget.tool_result_limit - budget.framing - budget.budget - kGeminiReadNoticeBytes;
  std::size_t kept = 0;
  std::size_t count = 0;
  while (kept < lines.size()) {
    const std::size_t end = lines.find('\n', kept);
    const std::size_t next = end == std::string_view::npos ? lines.size() : end + 1;
    if (next > target) break;
    kept = next;
    ++count;
  }
  // Not one whole line fits, or every line does (the output's size is not the file's).
  if (count == 0 || kept >= lines.size()) return std::nullopt;
  json args = *input;
  args["start_line"] = first;
  args["end_line"] = first + count - 1;
  return args;
}

std::optional<uint16_t> port_from_manifest(std::string_view text) {
  json manifest = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!manifest.is_object()) return std::nullopt;
  auto app = manifest.find("app");
  if (app == manifest.end() || !app->is_object()) return std::nullopt;
  auto port = app->find("port");
  auto pid = app->find("pid");
  if (port == app->end() || !port->is_number_unsigned() || pid == app->end() || !pid->is_number_unsigned()) {
    return std::nullopt;
  }
  const auto port_value = port->get<uint64_t>();
  const auto pid_value = pid->get<uint64_t>();
  if (port_value == 0 || port_value > 65535 || pid_value == 0 || pid_value > INT32_MAX) return std::nullopt;
  // A manifest left behind by an application that ended names a port someone else may hold now.
  if (::kill(static_cast<pid_t>(pid_value), 0) != 0) return std::nullopt;
  return static_cast<uint16_t>(port_value);
}

std::optional<std::string> base64_decode(std::string_view text) {
  auto value_of = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int value = value_of(c);
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return out;
}

namespace {

// A digest line that sends the model to a tool (the curated line, the notes on what the tools
// hold beyond it, the closing working loop): none of them can be called without the application.
bool points_at_tools(std::string_view line) {
  if (line.find("quorvane_") == std::string_view::npos) return false;
  return line.starts_with("_") || line.starts_with("- _(") || line.starts_with("Everything above is binding");
}

constexpr std::uintmax_t kMaxSettingsBytes = 16 * 1024 * 1024;
constexpr std::string_view kServerName = "quorvane";

// The file's JSON object, read at its own size: a hook run has no time to clear a buffer sized
// for the largest file it accepts.
std::optional<json> read_json_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec || size > kMaxSettingsBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(static_cast<std::size_t>(size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  return value;
}

bool lists_server(const json& settings, const char* member) {
  auto list = settings.find(member);
  if (list == settings.end() || !list->is_array()) return false;
  return std::any_of(list->begin(), list->end(), [](const json& name) { return name.is_string() && name == kServerName; });
}

// The folder Claude Code takes its project files from for a session in `folder`: the nearest one
// upward holding its `.claude` folder or a `.mcp.json`.
std::optional<fs::path> claude_project_folder(const fs::path& folder) {
  std::error_code ec;
  fs::path at = folder.lexically_normal();
  for (std::size_t level = 0; level < kMaxEnvelopeLevels && !at.empty(); ++level) {
    if (fs::is_directory(at / ".claude", ec) || fs::is_regular_file(at / ".mcp.json", ec)) return at;
    if (at == at.parent_path()) break;
    at = at.parent_path();
  }
  return std::nullopt;
}

bool names_server(const json& holder) {
  auto servers = holder.find("mcpServers");
  return servers != holder.end() && servers->is_object() && servers->contains(kServerName);
}

bool claude_code_has_tools(const fs::path& folder, const Environment& environment) {
  if (!folder.is_absolute()) return false;
  const auto project = claude_project_folder(folder);
  const auto config = read_json_file(environment.home / ".claude.json");
  // The project's entry in ~/.claude.json: the user's own servers for it, and where earlier
  // versions kept the answers about the project's servers.
  std::optional<json> entry;
  if (config && project) {
    auto projects = config->find("projects");
    if (projects != config->end() && projects->is_object()) {
      auto found = projects->find(project->string());
      if (found != projects->end() && found->is_object()) entry = *found;
    }
  }
  // A server of the user's own under that name (for every project, or for this one).
  if ((config && names_server(*config)) || (entry && names_server(*entry))) return true;
  if (!project) return false;
  const auto servers = read_json_file(*project / ".mcp.json");
  if (!servers || !names_server(*servers)) return false;
  // The project's server runs unless it was declined: a headless run starts one nobody approved
  // yet, and an interactive one asks before its first prompt.
  std::vector<json> settings;
  for (const fs::path& file : {environment.managed_settings, environment.home / ".claude" / "settings.json",
                               *project / ".claude" / "settings.json", *project / ".claude" / "settings.local.json"}) {
    if (file.empty()) continue;
    if (auto read = read_json_file(file)) settings.push_back(std::move(*read));
  }
  if (entry) settings.push_back(std::move(*entry));
  return std::none_of(settings.begin(), settings.end(),
                      [](const json& one) { return lists_server(one, "disabledMcpjsonServers"); });
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

bool has_quorvane_tools(Agent agent, const fs::path& folder, const Environment& environment) {
  if (!budget_of(agent).mcp_tools) return false;
  if (agent == Agent::ClaudeCode) return claude_code_has_tools(folder, environment);
  return true;
}

std::optional<fs::path> worktree_main_checkout(const fs::path& folder) {
  std::error_code ec;
  const fs::path dot_git = folder / ".git";
  if (!fs::is_regular_file(fs::symlink_status(dot_git, ec))) return std::nullopt;
  auto text = read_small_file(dot_git, 4096);
  if (!text || !text->starts_with("gitdir: ")) return std::nullopt;
  fs::path gitdir = trimmed(text->substr(8));
  if (gitdir.is_relative()) gitdir = folder / gitdir;
  gitdir = fs::canonical(gitdir, ec);
  if (ec) return std::nullopt;
  const fs::path worktrees = gitdir.parent_path();
  const fs::path common = worktrees.parent_path();
  if (worktrees.filename() != "worktrees" || common.filename() != ".git") return std::nullopt;
  // The worktree's record names its `.git` file back: no other folder can claim the checkout.
  auto back = read_small_file(gitdir / "gitdir", 4096);
  if (!back) return std::nullopt;
  const fs::path named = fs::canonical(trimmed(*back), ec);
  if (ec || named != fs::canonical(dot_git, ec) || ec) return std::nullopt;
  return common.parent_path();
}

std::string digest_without_tools(std::string_view digest) {
  constexpr std::string_view kBinding = "Everything above is binding";
  constexpr std::string_view kLoop = " Working loop:";
  std::string out;
  std::string_view rest = digest;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.starts_with(kBinding)) {
      // What binds stays; the loop of tool calls after it is not for this model.
      if (auto loop = line.find(kLoop); loop != std::string_view::npos) line = line.substr(0, loop);
    } else if (points_at_tools(line)) {
      if (rest.starts_with('\n')) rest.remove_prefix(1);
      continue;
    }
    out += line;
    if (end != std::string_view::npos) out += '\n';
  }
  return out;
}

std::string session_line(std::string_view session_id) {
  return "Your Quorvane session id is " + std::string(session_id) +
         ". Pass it as session_id whenever you call quorvane_declare_intent, so that your intent is bound to this "
         "session and no other session of this project.";
}

namespace {

bool envelope_word(std::string_view word) {
  if (word.empty() || word.size() > 64) return false;
  return std::all_of(word.begin(), word.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// The agent's own configuration folder, which marks a project's root for its envelopes.
const char* configuration_folder(std::string_view prefix) {
  if (prefix == "claude") return ".claude";
  if (prefix == "codex") return ".codex";
  return nullptr;
}

// The folder open as `folder` is a project's root: it holds the envelopes' own folder, or the
// agent's configuration folder (`marker`, when the agent has one).
bool project_root(int folder, const char* marker) {
  struct stat info {};
  if (::fstatat(folder, ".quorvane", &info, AT_SYMLINK_NOFOLLOW) == 0) return true;
  return marker && ::fstatat(folder, marker, &info, 0) == 0 && S_ISDIR(info.st_mode);
}

// `.quorvane/hooks/<name>` under the project root open as `root`, each of them private, the file
// sealed under the user's secret; its envelope.
std::optional<std::string> read_in_root(int root, const char* name, const std::optional<std::string>& secret) {
  if (!secret) return std::nullopt;
  const auto data = private_file::open_private_folder(root, ".quorvane", /*follow=*/false);
  if (!data.valid()) return std::nullopt;
  const auto hooks = private_file::open_private_folder(data.get(), "hooks", /*follow=*/false);
  if (!hooks.valid()) return std::nullopt;
  auto text = private_file::read_at(hooks.get(), name, kMaxEnvelopeBytes);
  if (!text) return std::nullopt;
  return unsealed(*text, name, *secret);
}

// Equal texts, looking at every byte whatever the earlier ones held.
bool same_seal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

bool same_folder(int a, int b) {
  struct stat first {};
  struct stat second {};
  return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

}  // namespace

std::optional<std::string> unsealed(std::string_view text, std::string_view name, std::string_view secret) {
  json envelope = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!envelope.is_object() || secret.empty()) return std::nullopt;
  auto seal = envelope.find(kSealMember);
  if (seal == envelope.end() || !seal->is_string()) return std::nullopt;
  const std::string given = seal->get<std::string>();
  envelope.erase(seal);
  // What was sealed is what is printed: the envelope as this parser writes it back.
  std::string payload = envelope.dump(-1, ' ', false, json::error_handler_t::replace);
  const auto digest = hmac_sha256(secret, "quorvane-envelope\n" + std::string(name) + "\n" + payload);
  if (!same_seal(given, to_hex(digest.data(), digest.size()))) return std::nullopt;
  return payload;
}

std::optional<std::string> read_envelope(const std::string& path, const std::optional<std::string>& secret) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return std::nullopt;
  const fs::path file(path);
  const fs::path hooks = file.parent_path();
  const fs::path data = hooks.parent_path();
  if (!file.has_filename() || hooks.filename() != "hooks" || data.filename() != ".quorvane") return std::nullopt;
  const auto root = private_file::open_private_folder(AT_FDCWD, data.parent_path().c_str(), /*follow=*/true);
  if (!root.valid()) return std::nullopt;
  return read_in_root(root.get(), file.filename().c_str(), secret);
}

std::optional<std::string> find_envelope(std::string_view prefix, std::string_view event, const fs::path& folder,
                                         const std::optional<std::string>& secret) {
  if (!envelope_word(prefix) || !envelope_word(event) || !folder.is_absolute()) return std::nullopt;
  const char* marker = configuration_folder(prefix);
  const std::string name = std::string(prefix) + "-" + std::string(event) + ".json";
  // Folder by folder through descriptors, so no folder is swapped between its check and its use.
  auto at = private_file::open_private_folder(AT_FDCWD, folder.c_str(), /*follow=*/true);
  fs::path here = folder.lexically_normal();
  for (std::size_t level = 0; at.valid() && level < kMaxEnvelopeLevels; ++level) {
    if (project_root(at.get(), marker)) {
      auto found = read_in_root(at.get(), name.c_str(), secret);
      if (found) return found;
      // A git worktree of the project (Claude Code keeps its own in .claude/worktrees/, others
      // stand beside the project): git keeps no ignored file there, so the envelopes are the
      // main checkout's, under the same checks.
      if (auto main = worktree_main_checkout(here)) {
        return read_envelope((*main / ".quorvane" / "hooks" / name).string(), secret);
      }
      return std::nullopt;
    }
    auto parent = private_file::open_private_folder(at.get(), "..", /*follow=*/false);
    if (!parent.valid() || same_folder(parent.get(), at.get())) break;  // `/` is its own parent
    at = std::move(parent);
    here = here.parent_path();
  }
  return std::nullopt;
}

namespace {

// The agents whose installs keep envelopes in the project, by the envelope files' prefix.
std::optional<Agent> envelope_agent(std::string_view prefix) {
  if (prefix == "claude") return Agent::ClaudeCode;
  if (prefix == "codex") return Agent::Codex;
  return std::nullopt;
}

std::string_view envelope_prefix(Agent agent) {
  if (agent == Agent::ClaudeCode) return "claude";
  if (agent == Agent::Codex) return "codex";
  return "";
}

// The folder an envelope is looked for from: the event's working folder, else this process's.
fs::path envelope_folder(const json& event, const fs::path& fallback) {
  if (auto cwd = text_member(event, "cwd"); cwd && fs::path(*cwd).is_absolute()) return *cwd;
  return fallback;
}

// The text an envelope hands the model, when it is the envelope's JSON form.
std::optional<std::string> envelope_text(const std::string& envelope) {
  json value = json::parse(envelope, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  auto output = value.find("hookSpecificOutput");
  if (output == value.end()) return std::nullopt;
  return text_member(*output, "additionalContext");
}

// The record's key of a session that was told Quorvane is not running (refused_sessions keeps
// it beside the refused ones), so a prompt does not say it again.
std::string offline_key(std::string_view session_key) { return "offline|" + std::string(session_key); }

// Whether the application can be asked at all: it runs (the manifest names a live process) and
// is not being skipped after it let a run spend its whole budget.
bool application_reachable(const Environment& environment) {
  return !skip_window::skipping(environment.skip_stamp) && discover_port(environment.home).has_value();
}

// What a session start tells the model when the application is not reached: that, and then the
// project's facts from the saved digest without the lines that send it to the tools. A digest
// still waiting for its first build (it too points at the tools) adds nothing.
std::string offline_session_text(const std::optional<std::string>& digest) {
  std::string facts;
  if (auto text = digest ? envelope_text(*digest) : std::nullopt; text && !text->starts_with(kPlaceholderStart)) {
    std::string_view rest = *text;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (points_at_tools(line)) {
        // The blank line that followed it goes with it.
        if (rest.starts_with('\n')) rest.remove_prefix(1);
        continue;
      }
      facts += line;
      facts += '\n';
    }
    while (facts.ends_with("\n\n")) facts.pop_back();
  }
  std::string out(kOfflineNotice);
  if (!facts.empty()) out += " This project's last saved digest follows, for orientation only.\n\n" + facts;
  return out;
}

std::string print_envelope(std::string_view prefix, std::string_view event, const Environment& environment) {
  // The session start's envelope is printed by the client's own session start, which learns
  // whether the application serves the session (files written before hold both entries).
  if (event == "session-start") return "";
  json stdin_event = json::parse(environment.stdin_text, nullptr, /*allow_exceptions=*/false);
  std::optional<std::string> session;
  if (event == "user-prompt-submit") {
    // The prompt envelope tells the model the project's rules bind: not in a session whose
    // start the application refused.
    if (auto agent = envelope_agent(prefix); agent && stdin_event.is_object()) {
      session = read_agent_input(*agent, stdin_event, environment.cwd).session_key;
      if (session && refused_sessions::is_refused(environment.refused_record, *session)) return "";
    }
  }
  auto envelope = find_envelope(prefix, event, envelope_folder(stdin_event, environment.cwd),
                                read_hook_secret(environment.home));
  if (!envelope) return "";
  if (event != "user-prompt-submit" || !envelope_agent(prefix)) return *envelope;
  // The prompt envelope sends the model to the tools: without the application it says instead,
  // once in the session, that they cannot be used.
  if (!application_reachable(environment)) {
    if (session && refused_sessions::is_refused(environment.refused_record, offline_key(*session))) return "";
    if (session) refused_sessions::set_refused(environment.refused_record, offline_key(*session), true);
    return dump(ordered_json{{"hookSpecificOutput",
                              {{"hookEventName", "UserPromptSubmit"}, {"additionalContext", kOfflineNotice}}}});
  }
  if (session) refused_sessions::set_refused(environment.refused_record, offline_key(*session), false);
  if (auto agent = envelope_agent(prefix);
      agent && !has_quorvane_tools(*agent, envelope_folder(stdin_event, environment.cwd), environment)) {
    return dump(ordered_json{{"hookSpecificOutput",
                              {{"hookEventName", "UserPromptSubmit"}, {"additionalContext", kNoToolsPromptInstruction}}}});
  }
  return *envelope;
}

}  // namespace

std::string run(const std::vector<std::string>& args, const Environment& environment) {
  try {
    if (args.size() == 2 && args[0] == "envelope") {
      auto path = base64_decode(args[1]);
      if (!path) return "";
      return read_envelope(*path, read_hook_secret(environment.home)).value_or("");
    }
    if (args.size() == 3 && args[0] == "envelope") return print_envelope(args[1], args[2], environment);
    if (args.size() != 3 || args[2].empty()) return "";
    auto agent = parse_agent(args[0]);
    auto event = parse_event(args[1]);
    if (!agent || !event) return "";
    const std::string& project_id = args[2];
    const bool post_delivers = *agent == Agent::Cursor || *agent == Agent::Gemini;
    if (post_delivers && *event == Event::PreToolUse) return "";

    json stdin_event = json::parse(environment.stdin_text, nullptr, /*allow_exceptions=*/false);
    // The session digest of an agent whose install keeps one: printed as it is wherever the
    // application is not asked, since it needs none.
    std::optional<std::string> digest;
    if (*event == Event::SessionStart && !envelope_prefix(*agent).empty()) {
      digest = find_envelope(envelope_prefix(*agent), "session-start", envelope_folder(stdin_event, environment.cwd),
                             read_hook_secret(environment.home));
    }
    if (!stdin_event.is_object()) return digest.value_or("");
    AgentInput input = read_agent_input(*agent, stdin_event, environment.cwd);
    if (*event != Event::SessionStart && (!input.session_key || input.targets.empty())) return "";
    // Whether the model can call Quorvane's tools: no text sends it to one it does not have.
    const bool tools =
        has_quorvane_tools(*agent, input.cwd.empty() ? environment.cwd : fs::path(input.cwd), environment);
    // The digest's text as this model gets it.
    auto digest_text = [&]() -> std::optional<std::string> {
      auto text = digest ? envelope_text(*digest) : std::nullopt;
      if (text && !tools) return digest_without_tools(*text);
      return text;
    };
    // The application not reached (not running, frozen, no secret to prove who asks, a server
    // that is not ours): where a session start would print the digest, the model is told that
    // Quorvane is not running, and the user too.
    auto unreached = [&]() -> std::string {
      if (!digest) return "";
      if (input.session_key) refused_sessions::set_refused(environment.refused_record, offline_key(*input.session_key), true);
      Delivery offline;
      offline.mcp_tools = tools;
      // A resumed conversation's history holds the digest: only that Quorvane is not running is new.
      offline.context = offline_session_text(input.source == "resume" ? std::nullopt : digest);
      offline.notices.push_back(std::string(kOfflineUserNotice));
      return render_output(*agent, Event::SessionStart, offline).value_or("");
    };
    if (*event != Event::SessionStart && (!input.session_key || input.targets.empty())) return "";

    if (skip_window::skipping(environment.skip_stamp)) return unreached();
    auto port = discover_port(environment.home);
    if (!port) return unreached();
    // Without the user's secret this process cannot prove who it runs as, nor check who answers.
    auto secret = read_hook_secret(environment.home);
    if (!secret) return unreached();
    ApplicationLink link(*port, std::move(*secret), environment.deadline);
    auto call = [&](std::string_view path, const json& body) -> std::optional<HttpAnswer> {
      auto answer = link.post(path, body.dump(-1, ' ', false, json::error_handler_t::replace));
      // The whole budget went without an answer: the next runs skip for a while.
      if (!answer && std::chrono::steady_clock::now() >= environment.deadline) {
        skip_window::start_skipping(environment.skip_stamp);
      }
      return answer;
    };

    // Every answer fits whole in what the agent passes on: the application is told the room each
    // call has left, in the agent's own unit, beside what this run prints with it.
    Delivery delivery;
    delivery.mcp_tools = tools;
    const std::string agent_id(agent_name(*agent));
    auto room_left = [&](const Delivery& so_far, std::size_t printed_beside) -> std::size_t {
      const std::string text = joined_text(so_far);
      const std::size_t used = model_size(*agent, text) + (text.empty() ? 0 : 1) + printed_beside;
      const std::size_t room = room_of(*agent, so_far);
      return used < room ? room - used : 0;
    };
    std::optional<std::string> session_id;
    bool resumed = false;
    bool answered = false;
    bool refused = false;
    if (*event == Event::SessionStart) {
      // Beside the application's context: the digest before it, the session's id line after it.
      std::size_t beside = tools ? model_size(*agent, session_line(std::string(32, '0'))) + 1 : 0;
      if (auto text = digest_text()) beside += model_size(*agent, *text) + 1;
      json body = {{"project_id", project_id}, {"agent", agent_id}, {"max_context", room_left(delivery, beside)}};
      if (input.session_key) body["agent_session_id"] = *input.session_key;
      if (input.source) body["source"] = *input.source;
      if (!input.cwd.empty()) body["cwd"] = input.cwd;
      if (!tools) body["mcp_tools"] = false;
      auto answer = call("/hook/session-start", body);
      answered = answer.has_value();
      // Refused: another project is active, and this folder's rules are not applied.
      refused = answer && answer->status == 403;
      take_answer(answer, delivery);
      if (answer && answer->status == 200) {
        session_id = session_of(answer->body);
        resumed = resumed_session(answer->body);
      }
    } else {
      if (*agent == Agent::Gemini && *event == Event::PostToolUse) {
        // A read whose output leaves the rules too little room is run again as a read of fewer
        // lines that leaves them the whole budget (not in a session whose start was refused).
        if (!refused_sessions::is_refused(environment.refused_record, *input.session_key)) {
          if (auto shorter = gemini_shorter_read(stdin_event)) {
            return dump(ordered_json{
                {"hookSpecificOutput",
                 {{"hookEventName", "AfterTool"}, {"tailToolCallRequest", {{"name", "read_file"}, {"args", *shorter}}}}}});
          }
        }
        delivery.room = gemini_room(stdin_event);
      }
      for (const auto& target : input.targets) {
        json body = {{"project_id", project_id},
                     {"agent_session_id", *input.session_key},
                     {"tool", input.tool},
                     {"target", target},
                     {"agent", agent_id}};
        if (!input.cwd.empty()) body["cwd"] = input.cwd;
        if (!tools) body["mcp_tools"] = false;
        if (*event == Event::PreToolUse) {
          body["max_context"] = room_left(delivery, 0);
          take_answer(call("/hook/pre-tool-use", body), delivery);
          continue;
        }
        // After the tool the file is checked: what it breaks comes back for the model, first in
        // the room; for the agents that take context only after a tool, the file's context
        // follows in what it leaves, and is printed before it.
        Delivery found{.context = {}, .warnings = {}, .notices = {}, .room = delivery.room, .mcp_tools = tools};
        body["max_context"] = room_left(delivery, 0);
        take_answer(call("/hook/post-tool-use", body), found);
        if (post_delivers) {
          const std::string findings = joined_text(found);
          body["max_context"] = room_left(delivery, findings.empty() ? 0 : model_size(*agent, findings) + 1);
          take_answer(call("/hook/pre-tool-use", body), delivery);
        }
        if (!found.context.empty()) {
          if (!delivery.context.empty()) delivery.context += '\n';
          delivery.context += found.context;
        }
        delivery.warnings.insert(delivery.warnings.end(), found.warnings.begin(), found.warnings.end());
        delivery.notices.insert(delivery.notices.end(), found.notices.begin(), found.notices.end());
      }
    }
    // A server that failed the proof got nothing of the event, and nothing of it is shown.
    if (!link.trusted()) return unreached();
    if (*event == Event::SessionStart) {
      // Not reached (nobody on the port, no answer within the budget).
      if (!answered) return unreached();
      if (input.session_key) {
        refused_sessions::set_refused(environment.refused_record, *input.session_key, refused);
        refused_sessions::set_refused(environment.refused_record, offline_key(*input.session_key), false);
      }
    }
    // A resumed conversation's history holds the digest, the session's id and all it was told:
    // nothing of it is printed twice.
    if (resumed) return "";
    // The digest first, then what the application adds to it; none where the session is refused.
    if (!refused && digest) {
      if (auto text = digest_text()) {
        delivery.context = delivery.context.empty() ? *text : *text + "\n" + delivery.context;
      }
    }
    if (session_id && tools) {
      if (!delivery.context.empty()) delivery.context += '\n';
      delivery.context += session_line(*session_id);
    }
    return render_output(*agent, *event, delivery).value_or("");
  } catch (...) {
    // Whatever went wrong, the agent sees nothing of it.
    return "";
  }
}

}  // namespace quorvane::hook_client
