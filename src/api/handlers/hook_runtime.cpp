#include "api/handlers/hook_runtime.h"

#include "api/handlers/hook_project.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <tuple>
#include <unordered_set>

#include "api/extract.h"
#include "app/state.h"
#include "context_engine/graph_snapshot.h"
#include "context_engine/node_batch.h"
#include "db/project.h"
#include "integrations/hook_templates.h"
#include "integrations/session_digest.h"
#include "services/drift/per_change.h"
#include "services/project_root.h"
#include "services/tech_stack_list.h"
#include "context_engine/resolver.h"
#include "context_engine/workspace_resolver.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace quorvane::api::handlers::hook_runtime {

namespace {

using context_engine::graph_snapshot::BundleNodes;
using context_engine::graph_snapshot::GraphSnapshot;
using context_engine::graph_snapshot::NodeRef;
using errors::ApiError;
template <typename T>
using Answer = std::expected<T, ApiError>;

constexpr std::string_view kScopedToActiveProject = "hook context is scoped to the active project";
// The synthetic spec node that mirrors a project's tech stack.
constexpr std::string_view kTechStackNodeName = "Tech Stack";
namespace fs = std::filesystem;

// One error event in the handler's span, then the error body.
Response refuse(std::string_view handler, const ApiError& error) {
  logging::error(handler, {{"error", error.display()}});
  return error.into_response();
}

nlohmann::ordered_json optional_json(const std::optional<Notification>& notification) {
  return notification ? nlohmann::ordered_json(*notification) : nlohmann::ordered_json(nullptr);
}

using TraceClock = std::chrono::steady_clock;

double hook_micros(TraceClock::time_point from, TraceClock::time_point to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

std::atomic<bool> g_tracing{false};
std::mutex g_trace_mutex;
std::shared_ptr<const std::function<void(const HookTrace&)>> g_trace_sink;

void emit_trace(const HookTrace& trace) {
  std::shared_ptr<const std::function<void(const HookTrace&)>> sink;
  {
    std::lock_guard lock(g_trace_mutex);
    sink = g_trace_sink;
  }
  if (sink) (*sink)(trace);
}

// The trace of the pre-tool-use running on this thread while a trace sink is installed; null
// otherwise, and then nothing is timed.
thread_local HookTrace* tl_trace = nullptr;

// Adds the time from its making to its end to one phase of the traced hook.
class PhaseTimer {
 public:
  explicit PhaseTimer(double HookTrace::*phase) : phase_(tl_trace ? phase : nullptr) {
    if (phase_) begin_ = TraceClock::now();
  }
  ~PhaseTimer() {
    if (phase_ && tl_trace) tl_trace->*phase_ += hook_micros(begin_, TraceClock::now());
  }
  PhaseTimer(const PhaseTimer&) = delete;
  PhaseTimer& operator=(const PhaseTimer&) = delete;

 private:
  double HookTrace::*phase_;
  TraceClock::time_point begin_{};
};

// Ends a hook read's transaction. Nothing was written, so ending it cannot lose anything; a
// connection that cannot end it is not lent again.
void end_read(db::Connection& conn) {
  if (auto ended = conn.execute("ROLLBACK"); !ended || !conn.autocommit()) conn.close();
}

// Runs `read` on one committed state of the main database: a read-only connection of the hook
// pool inside a read transaction, so a writer holding the main lock is never waited for. Without
// the pool, or when no read-only connection can be opened, the main connection under its lock.
template <typename T, typename F>
Answer<T> read_main(AppState& state, F&& read) {
  if (state.hook_db) {
    auto lease = [&] {
      PhaseTimer waited(&HookTrace::lease_us);
      return state.hook_db->acquire();
    }();
    if (lease) {
      db::Connection& conn = **lease;
      if (auto began = conn.execute("BEGIN"); !began) return std::unexpected(ApiError::from(began.error()));
      Answer<T> result = read(conn);
      end_read(conn);
      return result;
    }
    logging::warn("hook read connection unavailable; reading through the main connection",
                  {{"error", lease.error().display()}});
  }
  auto conn = state.db->lock();
  return read(*conn);
}

// The bundle of a scope read from the database, with the workspace's shared context when the
// session names a workspace and the registry is open.
Answer<ContextBundle> resolve(AppState& state, db::Connection& conn, const std::string& project_id,
                              const std::optional<std::string>& workspace_id, std::string_view scope) {
  Result<ContextBundle> bundle;
  if (workspace_id && state.registry_db) {
    auto registry = state.registry_db->lock();
    bundle = context_engine::workspace_resolver::resolve_with_workspace(conn, *registry, project_id, *workspace_id,
                                                                        scope);
  } else {
    bundle = context_engine::resolver::resolve_context_bundle(conn, project_id, scope);
  }
  if (!bundle) return std::unexpected(ApiError::internal(bundle.error().display()));
  return std::move(*bundle);
}

constexpr std::string_view kEnvelopeEnd = "\n</quorvane_user_context>";
constexpr std::string_view kConstraintNodePrefix = "Constraint [";
constexpr std::string_view kNonGoalsNodeName = "Non-Goals";

// A node's name as a person reads it: a constraint node's name carries a hash that keeps it
// apart from others; its text follows as its content.
std::string_view display_name(const db::context_node::ContextNode& node) {
  if (node.scope_level == "project" && node.type == "rule" && node.name.starts_with(kConstraintNodePrefix)) {
    return "Constraint";
  }
  if (node.name == db::context_node::kArchitectureOverviewName) return "Architecture Overview";
  return node.name;
}

// The list a field node holds as JSON text, as Markdown lines; none for any other node.
std::optional<std::string> field_list(const db::context_node::ContextNode& node, std::string_view text) {
  if (node.scope_level != "project" || (node.name != kTechStackNodeName && node.name != kNonGoalsNodeName)) {
    return std::nullopt;
  }
  if (node.name == kTechStackNodeName) {
    std::string lines = services::tech_stack_list::entry_lines(text);
    if (lines.empty()) return std::nullopt;
    lines.pop_back();
    return lines;
  }
  auto items = nlohmann::json::parse(text, nullptr, false);
  if (!items.is_array()) return std::nullopt;
  std::string lines;
  for (const auto& item : items) {
    if (!item.is_string()) return std::nullopt;
    lines += fmt::format("{}- {}", lines.empty() ? "" : "\n", item.get_ref<const std::string&>());
  }
  return lines;
}

// The node's content with a field's JSON list shown as a list, inside its envelope.
std::string display_content(const db::context_node::ContextNode& node) {
  const std::string& content = node.content;
  const auto open_end = content.find('\n');
  if (open_end == std::string::npos || !content.starts_with("<quorvane_user_context ") ||
      !content.ends_with(kEnvelopeEnd) || open_end + kEnvelopeEnd.size() > content.size()) {
    return field_list(node, content).value_or(content);
  }
  std::string_view inner(content.data() + open_end + 1, content.size() - open_end - 1 - kEnvelopeEnd.size());
  auto list = field_list(node, inner);
  if (!list) return content;
  return fmt::format("{}{}{}", std::string_view(content).substr(0, open_end + 1), *list, kEnvelopeEnd);
}

void render_section(std::string& out, std::string_view heading,
                    const std::vector<db::context_node::ContextNode>& nodes) {
  if (nodes.empty()) return;
  out += heading;
  for (const auto& node : nodes) {
    out += "### ";
    out += display_name(node);
    out += '\n';
    out += display_content(node);
    out += '\n';
  }
}

// The bytes render_section writes for one node, and for a heading.
std::size_t rendered_node_size(const db::context_node::ContextNode& node) {
  return 4 + node.name.size() + 1 + node.content.size() + 1;
}
constexpr std::string_view kRulesHeading = "## Rules\n";
constexpr std::string_view kSpecsHeading = "## Specs\n";
constexpr std::string_view kStandardsHeading = "## Standards\n";

constexpr std::size_t kContentBatch = 32;

// One batch of a bundle's nodes, read in their order; none when one of them is gone.
Result<std::optional<std::vector<db::context_node::ContextNode>>> read_batch(db::Connection& conn,
                                                                           std::span<const std::string> ids) {
  auto nodes = context_engine::node_batch::read_nodes(conn, std::vector<std::string>(ids.begin(), ids.end()));
  if (!nodes) return fail(nodes.error());
  std::vector<db::context_node::ContextNode> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    auto found = nodes->find(id);
    if (found == nodes->end()) return std::nullopt;
    out.push_back(std::move(found->second));
  }
  return out;
}

// The same by the rows the snapshot knows them at: a row that no longer holds its node (gone,
// or its place taken) counts as gone.
Result<std::optional<std::vector<db::context_node::ContextNode>>> read_batch(
    db::Connection& conn, std::span<const context_engine::graph_snapshot::NodeRef> refs) {
  std::vector<int64_t> rows;
  rows.reserve(refs.size());
  for (const auto& ref : refs) rows.push_back(ref.row);
  auto nodes = context_engine::node_batch::read_nodes_at(conn, rows);
  if (!nodes) return fail(nodes.error());
  std::vector<db::context_node::ContextNode> out;
  out.reserve(refs.size());
  for (const auto& ref : refs) {
    auto found = nodes->find(ref.row);
    if (found == nodes->end() || found->second.id != ref.id) return std::nullopt;
    out.push_back(std::move(found->second));
  }
  return out;
}

// What cap_bundle answers for the bundle of these nodes (BundleIds or BundleNodes), reading from
// the database only the nodes it can hand over (and at most one batch more), with their contents
// in their envelopes. None when a node the snapshot names cannot be read: the caller then
// resolves from the database.
template <typename Bundle>
Result<std::optional<CappedBundle>> read_delivered(db::Connection& conn, const Bundle& ids, std::size_t max_bytes) {
  ContextBundle read;
  std::size_t bytes = 0;
  using Entry = typename decltype(ids.rules)::value_type;
  struct Section {
    const std::vector<Entry>* ids;
    std::vector<db::context_node::ContextNode>* nodes;
    std::string_view heading;
  };
  const Section sections[] = {{&ids.rules, &read.rules, kRulesHeading},
                              {&ids.specs, &read.specs, kSpecsHeading},
                              {&ids.standards, &read.standards, kStandardsHeading}};
  bool full = false;
  for (const auto& section : sections) {
    for (std::size_t start = 0; start < section.ids->size() && !full; start += kContentBatch) {
      const std::size_t count = std::min(section.ids->size() - start, kContentBatch);
      auto nodes = read_batch(conn, std::span<const Entry>(section.ids->data() + start, count));
      if (!nodes) return fail(nodes.error());
      if (!*nodes) return std::optional<CappedBundle>();
      for (auto& node : **nodes) {
        node.content = context_engine::resolver::envelope(node.id, node.type, node.content);
        bytes += rendered_node_size(node) + (section.nodes->empty() ? section.heading.size() : 0);
        section.nodes->push_back(std::move(node));
      }
      full = bytes > max_bytes;
    }
    if (full) break;
  }
  return std::optional<CappedBundle>(cap_bundle(read, max_bytes));
}

// The part of a snapshot's bundle the session has not received, capped, with contents.
Result<std::optional<CappedBundle>> delivered_from(AppState& state, db::Connection& conn, const BundleNodes& nodes,
                                                   const std::string& session_id) {
  const std::vector<NodeRef>* sections[] = {&nodes.rules, &nodes.specs, &nodes.standards};
  std::vector<std::string_view> ids;
  for (const auto* section : sections) {
    for (const auto& ref : *section) ids.emplace_back(ref.id);
  }
  auto fresh = state.sessions.undelivered_positions(session_id, ids);
  if (!fresh) return fail(QuorvaneError::internal(fresh.error().message()));
  // The positions come in the bundle's order: one walk keeps their nodes.
  BundleNodes kept;
  std::vector<NodeRef>* kept_sections[] = {&kept.rules, &kept.specs, &kept.standards};
  std::size_t next = 0;
  std::size_t at = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    for (const auto& ref : *sections[i]) {
      if (next < fresh->size() && (*fresh)[next] == at) {
        kept_sections[i]->push_back(ref);
        ++next;
      }
      ++at;
    }
  }
  return read_delivered(conn, kept, kMaxContextBytes);
}

// What pre-tool-use works out on one committed state before it changes the session.
struct PreToolUsePlan {
  std::vector<std::string> fresh_ids;
  std::string context;
  std::string action = "allow";
  std::optional<Notification> notification;
  // The session is told of the drift of one file once: the key it is remembered by.
  std::string drift_key;
};

constexpr std::size_t kScopeNamesShown = 12;

// The drift advice for a target of a session that declared an intent. The scoring judges a
// declared scope that is one of the project's scope names; an intent in other words covers the
// files, folders and scopes it names, and otherwise is judged as it stands, with the scope
// names it could have declared. A project whose nodes are all project level gives no advice:
// there is no part of it a file could stray from.
Answer<std::pair<std::string, std::optional<Notification>>> plan_drift(db::Connection& conn,
                                                                       const session::SessionSummary& session,
                                                                       const std::string& target) {
  namespace drift = context_engine::drift;
  auto names = drift::project_scope_names(conn, session.project_id);
  if (!names) return std::unexpected(ApiError::internal(names.error().display()));
  if (names->empty()) return std::pair<std::string, std::optional<Notification>>{"allow", std::nullopt};
  const std::string& declared = *session.declared_scope;
  auto reads = drift::read_drift(conn, session.project_id, declared, target);
  if (!reads) return std::unexpected(ApiError::internal(reads.error().display()));
  auto level = drift::drift_from(*reads, declared);
  const bool scope_declared = drift::is_scope_name(declared, *names);
  if (level != drift::DriftLevel::Low && !scope_declared &&
      drift::intent_covers(session.declared_intent.value_or(declared), target, reads->governing)) {
    level = drift::DriftLevel::Low;
  }
  auto advice = drift_advice(level, target, declared);
  if (advice.second && !scope_declared) {
    std::string shown;
    for (std::size_t i = 0; i < names->size() && i < kScopeNamesShown; ++i) {
      shown += fmt::format("{}'{}'", i == 0 ? "" : ", ", (*names)[i]);
    }
    if (names->size() > kScopeNamesShown) shown += ", \u2026";
    advice.second->message += fmt::format(" (not a scope of this project; declare one of: {})", shown);
  }
  return advice;
}

// On a network thread, runs `read` as read_main does, but only on an idle read-only connection
// and without waiting for any lock of the database: none when that cannot be done, or when the
// read answers none (it needs more than memory holds).
template <typename T, typename F>
std::optional<Answer<T>> read_held(AppState& state, F&& read) {
  if (!state.hook_db) return std::nullopt;
  auto lease = state.hook_db->try_acquire();
  if (!lease) return std::nullopt;
  db::Connection& conn = **lease;
  if (!conn.execute("BEGIN")) return std::nullopt;
  // A reader of a WAL database waits only in rare moments (a checkpoint's or a recovery's);
  // here it gives up at once instead.
  sqlite3_busy_timeout(conn.get(), 0);
  std::optional<Answer<T>> result = read(conn);
  sqlite3_busy_timeout(conn.get(), state::kReadBusyTimeoutMs);
  end_read(conn);
  return result;
}

// The plan of a pre-tool-use on the state `conn` reads. The project's graph snapshot answers
// when it is current (or brought up to date with a few changes); the database answers what it
// cannot, and everything for a workspace session. With `memory_only` (on a network thread),
// none unless the snapshot is already current and answers both the bundle and the drift.
std::optional<Answer<PreToolUsePlan>> plan_pre_tool_use(AppState& state, db::Connection& conn,
                                                        const session::SessionSummary& session,
                                                        const std::string& target, bool memory_only) {
  const std::string key = std::string(context_engine::resolver::kFileScopePrefix) + target;
  const bool workspace = session.workspace_id && state.registry_db;
  if (memory_only && workspace) return std::nullopt;
  std::shared_ptr<const GraphSnapshot> snapshot;
  if (!workspace) {
    PhaseTimer looked_up(&HookTrace::snapshot_us);
    snapshot = memory_only ? context_engine::graph_snapshot::held_snapshot(conn, session.project_id)
                           : context_engine::graph_snapshot::renewed_snapshot(conn, session.project_id);
  }
  if (memory_only && !snapshot) return std::nullopt;

  // The file's governing nodes, matched once for the drift and the bundle.
  std::optional<GraphSnapshot::Governing> governing;
  if (snapshot) governing = snapshot->governing_of(target);

  PreToolUsePlan planned;
  if (session.declared_scope) {
    // The advice reads the project's scope names and the file's governing scopes from the
    // database; on a network thread a read that cannot run at once leaves the work to a worker.
    auto advice = plan_drift(conn, session, target);
    if (!advice) {
      if (memory_only) return std::nullopt;
      return std::unexpected(advice.error());
    }
    std::tie(planned.action, planned.notification) = std::move(*advice);
    if (planned.notification) planned.drift_key = fmt::format("drift\x1f{}", target);
  }

  std::optional<CappedBundle> delivered;
  if (governing) {
    auto from_snapshot = delivered_from(state, conn, snapshot->file_bundle_nodes(*governing), session.id);
    if (!from_snapshot) return std::unexpected(ApiError::internal(from_snapshot.error().message()));
    delivered = std::move(*from_snapshot);
  }
  if (!delivered) {
    if (memory_only) return std::nullopt;
    auto bundle = resolve(state, conn, session.project_id, session.workspace_id, key);
    if (!bundle) return std::unexpected(bundle.error());
    auto fresh = state.sessions.get_uninject_nodes(session.id, bundle_node_ids(*bundle));
    if (!fresh) return std::unexpected(ApiError::internal(fresh.error().message()));
    delivered = cap_bundle(filter_bundle_to_ids(*bundle, *fresh), kMaxContextBytes);
  }
  // A long answer is built and written on a worker: the network thread keeps answering others.
  if (memory_only && delivered->bytes > kInlineContextBytes) return std::nullopt;
  planned.context = format_context_bundle(delivered->bundle);
  planned.fresh_ids = bundle_node_ids(delivered->bundle);
  return planned;
}

// The target as the hooks use it: relative targets as they come; an absolute one as its path
// under the project root, or none when it lies elsewhere (or the project has no root).
Answer<std::optional<std::string>> hook_target(AppState& state, db::Connection& conn, const std::string& project_id,
                                               const std::string& target) {
  if (!fs::path(target).is_absolute()) return std::optional<std::string>(target);
  auto root = services::project_root::root_with_connection(state, conn, project_id);
  if (!root) return std::unexpected(ApiError::internal(root.error().display()));
  if (!*root) return std::optional<std::string>();
  return project_relative_path(**root, target);
}

// The workspace of a session being started: the one asked for when the project is a member of it
// (its registry entry names it), else the one the project's shared context implies. A workspace
// the project does not belong to is never taken: its context and its links' shares are another
// team's. A registry that cannot answer leaves the session to the project alone.
std::optional<std::string> session_workspace(AppState& state, const std::string& project_id,
                                             const std::optional<std::string>& asked) {
  if (!state.registry_db) return std::nullopt;
  auto registry = state.registry_db->lock();
  if (asked) {
    auto own = registry->query_optional_text("SELECT workspace_id FROM project_registry WHERE id = ?1", project_id);
    if (own && *own == *asked) return asked;
    logging::warn("session start named a workspace the project is not a member of; not taken",
                  {{"project_id", project_id}, {"workspace_id", *asked}});
  }
  auto implied = context_engine::workspace_resolver::implied_workspace(*registry, project_id);
  if (!implied) {
    logging::warn("workspace lookup failed; session starts without shared context",
                  {{"project_id", project_id}, {"error", implied.error().display()}});
    return std::nullopt;
  }
  return std::move(*implied);
}

// The project-level nodes the session digest states in full, when the agent's own session-start
// hook prints it (Claude Code's and Codex's installs write it as an envelope in the project) and
// the envelope holds the digest as it is now.
std::vector<std::string> digest_shown_nodes(AppState& state, db::Connection& conn, const std::string& project_id,
                                            const std::optional<std::string>& agent_key) {
  if (!agent_key) return {};
  std::string_view envelope_agent;
  if (agent_key->starts_with("claude-code:")) envelope_agent = "claude";
  if (agent_key->starts_with("codex:")) envelope_agent = "codex";
  if (envelope_agent.empty()) return {};
  auto root = services::project_root::root_with_connection(state, conn, project_id);
  if (!root || !*root) return {};
  return integrations::session_digest::shown_node_names(conn, **root, project_id, envelope_agent);
}

// The session start refused because another project is active. Besides the error, the answer
// carries what the agent's model and its user are told, once, at the start of the session: the
// rules of this folder are not applied, and why. Nothing later in the session says anything.
Response refused_start(AppState& state, const std::string& active_project_id) {
  logging::error("session_start", {{"error", std::string(kScopedToActiveProject)}, {"active_project_id", active_project_id}});
  auto name = read_main<std::string>(state, [&](db::Connection& conn) -> Answer<std::string> {
    auto project = db::project::get_project(conn, active_project_id);
    if (!project) return std::unexpected(ApiError::from(project.error()));
    return project->name;
  });
  const std::string active = name ? fmt::format("\"{}\"", *name) : std::string("another project");
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["error"] = {{"code", "FORBIDDEN"}, {"message", kScopedToActiveProject}};
  body["notification"] = Notification{
      "warning",
      fmt::format("Quorvane is not applying this folder's project rules in this session: Quorvane serves one project "
                  "at a time and {} is the active one. No rule or rule violation of this folder will be reported. "
                  "Make this folder's project active in Quorvane and start a new session to have its rules applied.",
                  active)};
  return Response::json(403, body);
}

// Refuses a target or key too long to keep; none when both fit.
std::optional<ApiError> oversized(const ToolUseRequest& body) {
  if (body.target.size() > kMaxTargetBytes) {
    return ApiError::bad_request(fmt::format("target exceeds maximum size of {} bytes", kMaxTargetBytes));
  }
  if (body.agent_session_id && body.agent_session_id->size() > kMaxTargetBytes) {
    return ApiError::bad_request(fmt::format("agent_session_id exceeds maximum size of {} bytes", kMaxTargetBytes));
  }
  return std::nullopt;
}

// How a tool-use hook found its session: the summary, or the answer to give instead (an
// error, or a request for a worker).
using SessionLookup = std::expected<session::SessionSummary, Response>;

// The session an agent's key names in the project, started when there is none. Starting one
// waits for the watcher manager's lock, so on a network thread it asks for a worker first.
SessionLookup keyed_session(AppState& state, const ToolUseRequest& body, const Request& request,
                            std::string_view handler) {
  std::string project_id = *body.project_id;
  const std::string& key = *body.agent_session_id;
  auto id = state.sessions.find_agent_session(project_id, key);
  if (!id) {
    if (request.on_network_thread) return std::unexpected(Response::run_on_worker());
    auto resolved = read_main<std::string>(state, [&](db::Connection& conn) -> Answer<std::string> {
      return hook_project::resolve(state, conn, project_id, body.cwd);
    });
    if (resolved) project_id = std::move(*resolved);
    id = state.sessions.find_agent_session(project_id, key);
  }
  if (!id) {
    if (auto active = state.watcher_manager->active_project_id(); active && *active != project_id) {
      return std::unexpected(refuse(handler, ApiError::forbidden(std::string(kScopedToActiveProject))));
    }
    auto started =
        state.sessions.session_for_agent_key(project_id, key, session_workspace(state, project_id, std::nullopt));
    if (!started) return std::unexpected(refuse(handler, ApiError::internal(started.error().message())));
    id = std::move(started->id);
  }
  auto summary = state.sessions.get_session_summary(*id);
  if (!summary) return std::unexpected(refuse(handler, ApiError::not_found("session not found")));
  return std::move(*summary);
}

// What the post-tool-use check found in a file: the findings the session is told now.
struct FileFindings {
  std::string path;
  std::vector<services::drift::types::DriftEntry> entries;
  std::optional<std::string> text;
  services::drift::orchestrator::SpecFields spec;
};

// The text of line `number` (1-based) of `text`, trimmed of surrounding blanks; empty when absent.
std::string_view changed_line_text(std::string_view text, uint64_t number) {
  std::size_t start = 0;
  for (uint64_t line = 1; line < number; ++line) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) return {};
    start = end + 1;
  }
  std::string_view line = text.substr(start, text.find('\n', start) - start);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

// What makes two findings the same for the session: the rule, the file, and for a matched line its
// text rather than its number, so an edit that only moves the line is not told again.
std::string finding_key(const services::drift::types::DriftEntry& entry, const FileFindings& found) {
  namespace types = services::drift::types;
  std::string key = fmt::format("{}\x1f{}\x1f{}", types::kind_word(entry.kind), entry.spec_ref.value_or(""), found.path);
  for (const auto& evidence : entry.evidence) {
    if (const auto* at = std::get_if<types::evidence::FileLine>(&evidence); at && found.text) {
      key += '\x1f';
      key += changed_line_text(*found.text, at->line);
    } else if (const auto* dependency = std::get_if<types::evidence::DependencyVersion>(&evidence)) {
      key += fmt::format("\x1f{}={}", dependency->name, dependency->found);
    } else if (const auto* field = std::get_if<types::evidence::SpecField>(&evidence)) {
      key += fmt::format("\x1f{}={}", field->field, field->found);
    }
  }
  if (entry.evidence.empty() || !found.text) key += fmt::format("\x1f{}", entry.summary);
  return key;
}

// The rule a finding names, in the user's words where the spec holds them: the constraint's or
// non-goal's text, or its pattern.
std::string rule_words(const services::drift::types::DriftEntry& entry, const FileFindings& found) {
  if (!entry.spec_ref) return {};
  const std::string& ref = *entry.spec_ref;
  const nlohmann::json* list = nullptr;
  std::string_view prefix;
  if (ref.starts_with("constraints[")) {
    list = &found.spec.constraints;
    prefix = "constraints[";
  } else if (ref.starts_with("non_goals[")) {
    list = &found.spec.non_goals;
    prefix = "non_goals[";
  }
  if (!list || !list->is_array() || !ref.ends_with(']')) return {};
  std::size_t index = 0;
  const std::string_view digits(ref.data() + prefix.size(), ref.size() - prefix.size() - 1);
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  if (error != std::errc() || end != digits.data() + digits.size() || index >= list->size()) return {};
  const nlohmann::json& item = (*list)[index];
  if (item.is_string()) return item.get<std::string>();
  if (!item.is_object()) return {};
  for (const char* member : {"constraint", "non_goal", "text", "description"}) {
    if (auto it = item.find(member); it != item.end() && it->is_string()) return it->get<std::string>();
  }
  if (auto it = item.find("pattern"); it != item.end() && it->is_string()) {
    return fmt::format("no line may match /{}/", it->get<std::string>());
  }
  return {};
}

// The findings as the agent reads them: one heading, then one line each.
std::string render_findings(const FileFindings& found, const std::vector<std::size_t>& told, std::size_t left_out) {
  namespace types = services::drift::types;
  std::string out = fmt::format("## Rule violations in {}\n", found.path);
  out += "Your change breaks these project rules; change the file so it keeps them:\n";
  for (std::size_t at : told) {
    const auto& entry = found.entries[at];
    // The rule named once: in the finding's summary where it names it, else added to it.
    constexpr std::string_view kUnnamed = "(unnamed constraint)";
    std::string line = entry.summary;
    if (auto words = rule_words(entry, found); !words.empty() && line.find(words) == std::string::npos) {
      if (line.starts_with(kUnnamed)) {
        line.replace(0, kUnnamed.size(), words);
      } else {
        line += fmt::format(" (rule: {})", words);
      }
    }
    out += fmt::format("- [{} {}] {}\n", types::severity_word(entry.severity), types::kind_word(entry.kind), line);
  }
  if (left_out > 0) out += fmt::format("- and {} more, told after your next change of this file\n", left_out);
  return out;
}

}  // namespace

void set_hook_trace_sink(std::function<void(const HookTrace&)> sink) {
  std::lock_guard lock(g_trace_mutex);
  g_trace_sink = sink ? std::make_shared<const std::function<void(const HookTrace&)>>(std::move(sink)) : nullptr;
  g_tracing.store(g_trace_sink != nullptr, std::memory_order_release);
}

void to_json(nlohmann::ordered_json& out, const Notification& notification) {
  out = nlohmann::ordered_json::object();
  out["level"] = notification.level;
  out["message"] = notification.message;
}

void to_json(nlohmann::ordered_json& out, const SessionStartResponse& response) {
  out = nlohmann::ordered_json::object();
  out["session_id"] = response.session_id;
  out["project_id"] = response.project_id;
  out["workspace_id"] = response.workspace_id ? nlohmann::ordered_json(*response.workspace_id) : nullptr;
  out["context"] = response.context;
  out["notification"] = optional_json(response.notification);
}

void to_json(nlohmann::ordered_json& out, const HookResponse& response) {
  out = nlohmann::ordered_json::object();
  out["context"] = response.context;
  out["action"] = response.action;
  out["notification"] = optional_json(response.notification);
}

namespace {

// The hook's answer carries a few kilobytes of rendered context on every tool call: its texts are
// scanned eight bytes at a time, and only a word holding a byte to escape is walked byte by byte.
constexpr uint64_t kEveryByte = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

uint64_t load_word(const char* at) {
  uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// Nonzero when a byte of `word` is zero (exact as a truth value).
constexpr uint64_t has_zero_byte(uint64_t word) { return (word - kEveryByte) & ~word & kHighBits; }

// For a word of ASCII bytes: nonzero when one of them is a control character, '"' or '\\'.
constexpr uint64_t needs_escape(uint64_t word) {
  return ((word - kEveryByte * 0x20) & ~word & kHighBits) | has_zero_byte(word ^ (kEveryByte * '"')) |
         has_zero_byte(word ^ (kEveryByte * '\\'));
}

bool hook_text_is_ascii(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    if (load_word(text.data() + i) & kHighBits) return false;
  }
  for (; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  }
  return true;
}

// `text` (ASCII) as a JSON string, escaped as the serializer does it: the two-character escapes
// where JSON has them, \u00xx (lower-case hex) for the other control characters, the rest as is.
void append_hook_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t plain = 0;  // start of the run not yet copied
  std::size_t i = 0;
  while (i < text.size()) {
    if (i + 8 <= text.size() && !needs_escape(load_word(text.data() + i))) {
      i += 8;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i++]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + plain, i - 1 - plain);
    plain = i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  out.append(text.data() + plain, text.size() - plain);
  out += '"';
}

}  // namespace

std::string hook_response_body(const HookResponse& response) {
  const auto& notification = response.notification;
  const bool ascii = hook_text_is_ascii(response.context) && hook_text_is_ascii(response.action) &&
                     (!notification || (hook_text_is_ascii(notification->level) &&
                                        hook_text_is_ascii(notification->message)));
  if (!ascii) {
    // Other texts may hold invalid UTF-8, which the serializer replaces: left to it.
    return nlohmann::ordered_json(response).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  std::string out;
  out.reserve(response.context.size() + response.context.size() / 8 + 96 +
              (response.notification ? response.notification->message.size() : 0));
  out += "{\"context\":";
  append_hook_json_string(out, response.context);
  out += ",\"action\":";
  append_hook_json_string(out, response.action);
  out += ",\"notification\":";
  if (response.notification) {
    out += "{\"level\":";
    append_hook_json_string(out, response.notification->level);
    out += ",\"message\":";
    append_hook_json_string(out, response.notification->message);
    out += '}';
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

std::string format_context_bundle(const ContextBundle& bundle) {
  std::string out;
  render_section(out, kRulesHeading, bundle.rules);
  render_section(out, kSpecsHeading, bundle.specs);
  render_section(out, kStandardsHeading, bundle.standards);
  return out;
}

std::vector<std::string> bundle_node_ids(const ContextBundle& bundle) {
  std::vector<std::string> ids;
  ids.reserve(bundle.rules.size() + bundle.specs.size() + bundle.standards.size());
  for (const auto* list : {&bundle.rules, &bundle.specs, &bundle.standards}) {
    for (const auto& node : *list) ids.push_back(node.id);
  }
  return ids;
}

ContextBundle filter_bundle_to_ids(const ContextBundle& bundle, const std::vector<std::string>& ids) {
  ContextBundle out;
  if (ids.empty()) return out;
  std::unordered_set<std::string_view> wanted(ids.begin(), ids.end());
  auto keep = [&](const std::vector<db::context_node::ContextNode>& from, std::vector<db::context_node::ContextNode>& to) {
    for (const auto& node : from) {
      if (wanted.contains(node.id)) to.push_back(node);
    }
  };
  keep(bundle.rules, out.rules);
  keep(bundle.specs, out.specs);
  keep(bundle.standards, out.standards);
  return out;
}

namespace {

// Shortens the node's content by at least `excess` bytes (its envelope kept whole, no character
// split) and says so at the cut.
void cut_content(db::context_node::ContextNode& node, std::size_t excess) {
  std::string& content = node.content;
  const bool enveloped = content.ends_with(kEnvelopeEnd);
  const std::size_t tail = enveloped ? kEnvelopeEnd.size() : 0;
  const std::size_t head = enveloped ? content.find('\n') + 1 : 0;
  const std::string note = fmt::format(
      "\n[cut by Quorvane: this node is longer than one hook answer holds; read it whole with the "
      "quorvane_check_constraint tool for the file]");
  const std::size_t inner = content.size() - head - tail;
  const std::size_t drop = std::min(inner, excess + note.size());
  std::size_t keep = head + inner - drop;
  while (keep > head && (static_cast<unsigned char>(content[keep]) & 0xC0) == 0x80) --keep;
  content = fmt::format("{}{}{}", std::string_view(content).substr(0, keep), note,
                        std::string_view(content).substr(content.size() - tail));
}

}  // namespace

CappedBundle cap_bundle(const ContextBundle& bundle, std::size_t max_bytes) {
  CappedBundle out;
  bool full = false;
  auto take = [&](std::string_view heading, const std::vector<db::context_node::ContextNode>& from,
                  std::vector<db::context_node::ContextNode>& to) {
    for (const auto& node : from) {
      if (full) return;
      std::size_t more = rendered_node_size(node) + (to.empty() ? heading.size() : 0);
      bool first = out.bytes == 0;
      if (!first && out.bytes + more > max_bytes) {
        full = true;
        return;
      }
      to.push_back(node);
      if (more > max_bytes) {
        // One node larger than a whole answer: its beginning, and where to read the rest.
        cut_content(to.back(), more - max_bytes);
        more = rendered_node_size(to.back()) + (to.size() == 1 ? heading.size() : 0);
      }
      out.bytes += more;
    }
  };
  take(kRulesHeading, bundle.rules, out.bundle.rules);
  take(kSpecsHeading, bundle.specs, out.bundle.specs);
  take(kStandardsHeading, bundle.standards, out.bundle.standards);
  return out;
}

std::optional<std::string> project_relative_path(const fs::path& root, const std::string& target) {
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  // The deepest part of the target that exists, with its links resolved, then the rest.
  fs::path existing = fs::path(target);
  fs::path rest;
  fs::path real;
  for (;;) {
    real = fs::canonical(existing, ec);
    if (!ec) break;
    if (!existing.has_relative_path()) return std::nullopt;
    rest = rest.empty() ? existing.filename() : existing.filename() / rest;
    existing = existing.parent_path();
  }
  fs::path resolved = (rest.empty() ? real : real / rest).lexically_normal();
  fs::path relative = resolved.lexically_relative(real_root);
  if (relative.empty() || relative == "." || *relative.begin() == "..") return std::nullopt;
  return relative.generic_string();
}

std::expected<std::pair<std::string, std::optional<Notification>>, ApiError> inject_all_and_notify(
    AppState& state, const std::string& session_id, const ContextBundle& bundle) {
  auto ids = bundle_node_ids(bundle);
  if (auto marked = state.sessions.mark_nodes_injected(session_id, ids); !marked) {
    return std::unexpected(ApiError::internal(marked.error().message()));
  }
  std::string context = format_context_bundle(bundle);
  std::optional<Notification> notification;
  if (!context.empty()) {
    notification = Notification{"info", fmt::format("Injected {} context nodes for project", ids.size())};
  }
  return std::pair{std::move(context), std::move(notification)};
}

std::pair<std::string, std::optional<Notification>> drift_advice(context_engine::drift::DriftLevel level,
                                                                 const std::string& target,
                                                                 const std::string& declared_scope) {
  using context_engine::drift::DriftLevel;
  switch (level) {
    case DriftLevel::Low:
      return {"allow", std::nullopt};
    case DriftLevel::Medium:
      return {"allow", Notification{"info", fmt::format("Moderate drift: {} is related to but outside scope '{}'",
                                                        target, declared_scope)}};
    case DriftLevel::High:
      break;
  }
  return {"warn", Notification{"warning", fmt::format("High drift: {} is outside declared scope '{}'", target,
                                                      declared_scope)}};
}

Response session_start(const StateHandle& state, Request& request) {
  auto body = extract::json_body<SessionStartRequest>(request);
  if (!body) return std::move(body.error());
  logging::Span span("session_start");
  constexpr std::string_view handler = "session_start";

  if (body->agent_session_id && body->agent_session_id->size() > kMaxTargetBytes) {
    return refuse(handler, ApiError::bad_request(
                               fmt::format("agent_session_id exceeds maximum size of {} bytes", kMaxTargetBytes)));
  }
  if (auto resolved = read_main<std::string>(*state, [&](db::Connection& conn) -> Answer<std::string> {
        return hook_project::resolve(*state, conn, body->project_id, body->cwd);
      })) {
    body->project_id = std::move(*resolved);
  }
  if (auto active = state->watcher_manager->active_project_id(); active && *active != body->project_id) {
    return refused_start(*state, *active);
  }
  const auto workspace_id = session_workspace(*state, body->project_id, body->workspace_id);
  auto session_id = state->sessions.create_session_with_workspace(body->project_id, workspace_id, body->agent_session_id);
  if (!session_id) return refuse(handler, ApiError::internal(session_id.error().message()));

  // The project as a whole: the empty scope. What does not fit comes with the first tool calls:
  // every file's bundle holds the project-level nodes.
  struct Started {
    CappedBundle capped;
    std::vector<std::string> digest_nodes;
  };
  auto bundle = read_main<Started>(*state, [&](db::Connection& conn) -> Answer<Started> {
    Started out;
    out.digest_nodes = digest_shown_nodes(*state, conn, body->project_id, body->agent_session_id);
    if (!(workspace_id && state->registry_db)) {
      if (auto snapshot = context_engine::graph_snapshot::renewed_snapshot(conn, body->project_id)) {
        // A new session has received nothing yet: the whole bundle goes.
        if (auto ids = snapshot->resolve("")) {
          auto delivered = read_delivered(conn, *ids, kMaxContextBytes);
          if (!delivered) return std::unexpected(ApiError::internal(delivered.error().message()));
          if (*delivered) {
            out.capped = std::move(**delivered);
            return out;
          }
        }
      }
    }
    auto whole = resolve(*state, conn, body->project_id, workspace_id, "");
    if (!whole) return std::unexpected(whole.error());
    out.capped = cap_bundle(*whole, kMaxContextBytes);
    return out;
  });
  if (!bundle) return refuse(handler, bundle.error());

  // What the agent's session digest already printed at this session start (the goal, the tech
  // stack, the constraints) is not printed twice; it counts as delivered all the same.
  ContextBundle shown = std::move(bundle->capped.bundle);
  if (!bundle->digest_nodes.empty()) {
    const std::unordered_set<std::string_view> stated(bundle->digest_nodes.begin(), bundle->digest_nodes.end());
    std::vector<std::string> told;
    for (auto* section : {&shown.rules, &shown.specs, &shown.standards}) {
      std::erase_if(*section, [&](const db::context_node::ContextNode& node) {
        if (node.scope_level != "project" || !stated.contains(node.name)) return false;
        told.push_back(node.id);
        return true;
      });
    }
    if (auto marked = state->sessions.mark_nodes_injected(*session_id, told); !marked) {
      return refuse(handler, ApiError::internal(marked.error().message()));
    }
  }
  auto injected = inject_all_and_notify(*state, *session_id, shown);
  if (!injected) return refuse(handler, injected.error());

  SessionStartResponse response{.session_id = std::move(*session_id),
                                .project_id = body->project_id,
                                .workspace_id = workspace_id,
                                .context = std::move(injected->first),
                                .notification = std::move(injected->second)};
  return Response::json(200, nlohmann::ordered_json(response));
}

Response pre_tool_use(const StateHandle& state, Request& request) {
  auto body = extract::json_body<PreToolUseRequest>(request);
  if (!body) return std::move(body.error());
  logging::Span span("pre_tool_use");
  constexpr std::string_view handler = "pre_tool_use";
  if (auto refused = oversized(*body)) return refuse(handler, *refused);

  SessionLookup session;
  if (body->session_id) {
    auto found = state->sessions.get_session_summary(*body->session_id);
    if (!found) return refuse(handler, ApiError::not_found("session not found"));
    session = std::move(*found);
  } else {
    session = keyed_session(*state, *body, request, handler);
  }
  if (!session) return std::move(session.error());

  // Timed phase by phase while a trace sink is installed; the attempt on a network thread that
  // asks for a worker is timed as a whole, by the server's stamps.
  std::optional<HookTrace> trace;
  if (g_tracing.load(std::memory_order_acquire)) trace.emplace();
  tl_trace = trace ? &*trace : nullptr;
  struct TraceEnd {
    ~TraceEnd() { tl_trace = nullptr; }
  } trace_end;

  // Everything that can fail runs before the session changes, the drift advice included: an
  // error never leaves nodes marked as delivered that the agent did not receive.
  const auto planning = trace ? TraceClock::now() : TraceClock::time_point{};
  Answer<PreToolUsePlan> plan;
  if (request.on_network_thread) {
    // An absolute target is resolved on the file system first.
    if (fs::path(body->target).is_absolute()) return Response::run_on_worker();
    auto held = read_held<PreToolUsePlan>(*state, [&](db::Connection& conn) {
      return plan_pre_tool_use(*state, conn, *session, body->target, true);
    });
    if (!held) return Response::run_on_worker();
    plan = std::move(*held);
  } else {
    plan = read_main<PreToolUsePlan>(*state, [&](db::Connection& conn) -> Answer<PreToolUsePlan> {
      auto target = hook_target(*state, conn, session->project_id, body->target);
      if (!target) return std::unexpected(target.error());
      // Not a file of this project: nothing to hand over and nothing to warn about.
      if (!*target) return PreToolUsePlan{};
      return *plan_pre_tool_use(*state, conn, *session, **target, false);
    });
  }
  if (!plan) return refuse(handler, plan.error());
  if (trace) trace->plan_us = hook_micros(planning, TraceClock::now()) - trace->lease_us - trace->snapshot_us;

  if (!plan->drift_key.empty()) {
    // A file's drift is told once per session: told again on every tool call, it is noise.
    auto fresh = state->sessions.tell_once(session->id, std::span<const std::string>(&plan->drift_key, 1));
    if (!fresh) return refuse(handler, ApiError::internal(fresh.error().message()));
    if (fresh->empty()) {
      plan->action = "allow";
      plan->notification.reset();
    }
  }
  if (!plan->fresh_ids.empty()) {
    PhaseTimer marking(&HookTrace::session_us);
    if (auto marked = state->sessions.mark_nodes_injected(session->id, plan->fresh_ids); !marked) {
      return refuse(handler, ApiError::internal(marked.error().message()));
    }
  }
  HookResponse response{.context = std::move(plan->context),
                        .action = std::move(plan->action),
                        .notification = std::move(plan->notification)};
  std::string answer;
  {
    PhaseTimer serialising(&HookTrace::serialise_us);
    answer = hook_response_body(response);
  }
  if (trace) {
    const auto now = TraceClock::now();
    const bool stamped = request.received != TraceClock::time_point{};
    trace->on_worker = !request.on_network_thread;
    if (trace->on_worker && stamped && request.worker_started != TraceClock::time_point{}) {
      const bool tried = request.inline_ended != TraceClock::time_point{};
      const auto asked = tried ? request.inline_ended : request.received;
      trace->inline_us = tried ? hook_micros(request.received, request.inline_ended) : 0;
      trace->queue_us = hook_micros(asked, request.worker_started);
    }
    trace->total_us = stamped ? hook_micros(request.received, now) : hook_micros(planning, now);
    emit_trace(*trace);
  }
  return Response::json_text(200, std::move(answer));
}

Response post_tool_use(const StateHandle& state, Request& request) {
  auto body = extract::json_body<PostToolUseRequest>(request);
  if (!body) return std::move(body.error());
  logging::Span span("post_tool_use");
  constexpr std::string_view handler = "post_tool_use";
  if (auto refused = oversized(*body)) return refuse(handler, *refused);
  // The changed file is read and checked: never on a network thread.
  if (request.on_network_thread) return Response::run_on_worker();

  std::string session_id;
  std::string project_id;
  if (body->session_id) {
    session_id = *body->session_id;
    auto found = state->sessions.get_session_summary(session_id);
    if (!found) return refuse(handler, ApiError::internal(fmt::format("session not found: {}", session_id)));
    project_id = found->project_id;
  } else {
    auto found = keyed_session(*state, *body, request, handler);
    if (!found) return std::move(found.error());
    session_id = found->id;
    project_id = found->project_id;
  }

  // The target as a path of the project, its root, and the spec it is checked against, read on
  // one committed state.
  struct Loaded {
    std::optional<std::string> target;
    std::optional<fs::path> root;
    std::optional<services::drift::orchestrator::SpecFields> spec;
  };
  auto loaded = read_main<Loaded>(*state, [&](db::Connection& conn) -> Answer<Loaded> {
    Loaded out;
    auto target = hook_target(*state, conn, project_id, body->target);
    if (!target) return std::unexpected(target.error());
    out.target = std::move(*target);
    if (!out.target) return out;
    auto root = services::project_root::root_with_connection(*state, conn, project_id);
    if (!root) return std::unexpected(ApiError::internal(root.error().display()));
    out.root = std::move(*root);
    if (!out.root) return out;
    // A session of a project that is not (or no longer) stored has no rules to break.
    if (auto spec = services::drift::per_change::load_spec(conn, project_id)) {
      out.spec = std::move(*spec);
    } else if (spec.error().hint() != ErrorHint::NotFound) {
      logging::warn("post-tool-use check skipped: spec unreadable",
                    {{"project_id", project_id}, {"error", spec.error().display()}});
    }
    return out;
  });
  if (!loaded) return refuse(handler, loaded.error());

  // A file outside the project is no touch of its files.
  if (!loaded->target) return Response::json_text(200, hook_response_body(HookResponse{"", "allow", std::nullopt}));
  if (auto recorded = state->sessions.record_file_touch(session_id, *loaded->target); !recorded) {
    return refuse(handler, ApiError::internal(recorded.error().message()));
  }

  HookResponse response{.context = "", .action = "allow", .notification = std::nullopt};
  if (loaded->root && loaded->spec) {
    FileFindings found{.path = *loaded->target, .entries = {}, .text = std::nullopt, .spec = std::move(*loaded->spec)};
    // A check that cannot run costs only its findings: the touch stands.
    // Read before the check: a change to the tree's shape during it makes the next check walk.
    auto stamp = state->watcher_manager->tree_stamp(*loaded->root);
    if (auto checked = services::drift::per_change::detect_in_file(found.spec, *loaded->root, found.path, stamp)) {
      found.entries = std::move(checked->entries);
      found.text = std::move(checked->text);
    } else {
      logging::warn("post-tool-use check failed", {{"project_id", project_id}, {"error", checked.error().display()}});
    }
    if (!found.entries.empty()) {
      // Each finding once per session; the same finding on several lines is one.
      std::vector<std::string> keys;
      std::vector<std::size_t> first_of_key;
      std::unordered_set<std::string> seen;
      for (std::size_t at = 0; at < found.entries.size(); ++at) {
        auto key = finding_key(found.entries[at], found);
        if (!seen.insert(key).second) continue;
        keys.push_back(std::move(key));
        first_of_key.push_back(at);
      }
      const std::size_t shown = std::min(keys.size(), kMaxFindingsPerAnswer);
      auto fresh = state->sessions.tell_once(session_id, std::span<const std::string>(keys.data(), shown));
      if (!fresh) return refuse(handler, ApiError::internal(fresh.error().message()));
      if (!fresh->empty()) {
        std::vector<std::size_t> told;
        for (std::size_t position : *fresh) told.push_back(first_of_key[position]);
        response.context = render_findings(found, told, keys.size() - shown);
        response.action = "warn";
        // The context tells the model each rule; the user is told that it was.
        response.notification = Notification{
            "notice", fmt::format("{} breaks {} project rule{}", found.path, told.size(), told.size() == 1 ? "" : "s")};
      }
    }
  }
  return Response::json_text(200, hook_response_body(response));
}

}  // namespace quorvane::api::handlers::hook_runtime
