#include "workflows/hook_plan.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <span>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "context_engine/graph_snapshot.h"
#include "context_engine/resolver.h"
#include "context_engine/workspace_resolver.h"
#include "db/read_transaction.h"
#include "integrations/session_digest.h"
#include "logging/log.h"
#include "workflows/drift/per_change.h"
#include "workflows/project_root.h"

namespace quorvane::workflows::hook_plan {

void to_json(nlohmann::ordered_json& out, const Notification& notification) {
  out = nlohmann::ordered_json::object();
  out["level"] = notification.level;
  out["message"] = notification.message;
}

namespace {

namespace fs = std::filesystem;
using context_engine::graph_snapshot::BundleNodes;
using context_engine::graph_snapshot::GraphSnapshot;
using context_engine::graph_snapshot::NodeRef;
using DriftAnswer = std::pair<std::string, std::optional<Notification>>;
using PlanClock = std::chrono::steady_clock;

// Adds the time from its making to its end to one phase of the timings, when there are any.
class HookPlanTimer {
 public:
  HookPlanTimer(Timings* timings, double Timings::*phase) : phase_(timings ? &(timings->*phase) : nullptr) {
    if (phase_) begin_ = PlanClock::now();
  }
  ~HookPlanTimer() {
    if (phase_) *phase_ += std::chrono::duration<double, std::micro>(PlanClock::now() - begin_).count();
  }
  HookPlanTimer(const HookPlanTimer&) = delete;
  HookPlanTimer& operator=(const HookPlanTimer&) = delete;

 private:
  double* phase_;
  PlanClock::time_point begin_{};
};

// An internal error carrying `text`, the words the hook answers with, worded from `cause`: a
// cause that is a full disk stays one.
std::unexpected<QuorvaneError> fail_internal(std::string text, const QuorvaneError& cause) {
  return fail(QuorvaneError::internal(std::move(text)).because(cause));
}

// Ends a hook read's transaction. Nothing was written, so ending it cannot lose anything; a
// connection that cannot end it is not lent again.
void end_hook_read(db::Connection& conn) {
  db::read_transaction::end(conn);
}

// The bundle of a scope read from the database, with the workspace's shared context when the
// session names a workspace and the registry is open.
Result<ContextBundle> resolve_bundle(const Sources& sources, db::Connection& conn, const std::string& project_id,
                                     const std::optional<std::string>& workspace_id, std::string_view scope) {
  Result<ContextBundle> bundle;
  if (workspace_id && sources.registry) {
    auto registry = sources.registry->lock();
    bundle = context_engine::workspace_resolver::resolve_with_workspace(conn, *registry, project_id, *workspace_id,
                                                                        scope);
  } else {
    bundle = context_engine::resolver::resolve_context_bundle(conn, project_id, scope);
  }
  if (!bundle) return fail_internal(bundle.error().display(), bundle.error());
  return bundle;
}

// The nodes of a snapshot's bundle the session has not received, in the bundle's order.
Result<BundleNodes> undelivered_of(session::SessionManager& sessions, const BundleNodes& nodes,
                                   const std::string& session_id) {
  const std::vector<NodeRef>* sections[] = {&nodes.rules, &nodes.specs, &nodes.standards};
  std::vector<std::string_view> ids;
  for (const auto* section : sections) {
    for (const auto& ref : *section) ids.emplace_back(ref.id);
  }
  auto fresh = sessions.undelivered_positions(session_id, ids);
  if (!fresh) return fail_internal(fresh.error().message(), fresh.error());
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
  return kept;
}

// The part of a snapshot's bundle the session has not received: the leading nodes read, with
// contents, up to kMaxContextBytes, and how many more there are. With `inline_limit` (a network
// thread's read), none as soon as the nodes are seen not to fit in it: a longer answer is built
// on a worker, which reads the contents again, so reading them all here only held up the
// connections waiting for this thread.
struct Candidates {
  CappedBundle read;
  std::size_t unread = 0;
};
Result<std::optional<Candidates>> delivered_from(db::Connection& conn, const BundleNodes& kept,
                                                 std::optional<std::size_t> inline_limit) {
  const std::size_t undelivered = kept.rules.size() + kept.specs.size() + kept.standards.size();
  auto candidates = [&](Result<std::optional<CappedBundle>> read) -> Result<std::optional<Candidates>> {
    if (!read) return fail(read.error());
    if (!*read) return std::optional<Candidates>();
    const ContextBundle& got = (**read).bundle;
    const std::size_t count = got.rules.size() + got.specs.size() + got.standards.size();
    return std::optional<Candidates>(Candidates{std::move(**read), undelivered - count});
  };
  // Capped at the inline limit, several nodes are answered the same as under the whole cap when
  // all of them fit, and fewer come back when they do not (one node alone past the limit is cut
  // to it instead: that one is read under the whole cap and its size tells).
  if (!inline_limit || undelivered < 2) return candidates(read_delivered(conn, kept, kMaxContextBytes));
  auto read = candidates(read_delivered(conn, kept, *inline_limit));
  if (!read || !*read) return read;
  if ((**read).unread > 0) return std::optional<Candidates>();
  return read;
}

// Up to this many nodes not yet delivered, a small room takes most of them: their contents are
// read at once, one statement instead of a measuring one and a reading one.
constexpr std::size_t kWeighedFrom = 16;

constexpr std::size_t kScopeNamesShown = 12;

// The drift advice for a target of a session that declared an intent, from the project's scope
// names and the file's drift reads. The scoring judges a declared scope that is one of the
// project's scope names; an intent in other words covers the files, folders and scopes it names,
// and otherwise is judged as it stands, with the scope names it could have declared.
DriftAnswer advise_drift(const std::vector<std::string>& names, const context_engine::drift::DriftReads& reads,
                         const session::SessionSummary& session, const std::string& target) {
  namespace drift = context_engine::drift;
  const std::string& declared = *session.declared_scope;
  auto level = drift::drift_from(reads, declared);
  const bool scope_declared = drift::is_scope_name(declared, names);
  if (level != drift::DriftLevel::Low && !scope_declared &&
      drift::intent_covers(session.declared_intent.value_or(declared), target, reads.governing)) {
    level = drift::DriftLevel::Low;
  }
  auto advice = drift_advice(level, target, declared);
  if (advice.second && !scope_declared) {
    std::string shown;
    for (std::size_t i = 0; i < names.size() && i < kScopeNamesShown; ++i) {
      shown += fmt::format("{}'{}'", i == 0 ? "" : ", ", names[i]);
    }
    if (names.size() > kScopeNamesShown) shown += ", \u2026";
    advice.second->message += fmt::format(" (not a scope of this project; declare one of: {})", shown);
  }
  return advice;
}

// A project whose nodes are all project level gives no advice: there is no part of it a file
// could stray from.
const DriftAnswer kNoDriftAdvice{"allow", std::nullopt};

// The advice read from the database: the project's scope names, then the file's drift.
Result<DriftAnswer> drift_from_database(db::Connection& conn, const session::SessionSummary& session,
                                        const std::string& target) {
  namespace drift = context_engine::drift;
  auto names = drift::project_scope_names(conn, session.project_id);
  if (!names) return fail_internal(names.error().display(), names.error());
  if (names->empty()) return kNoDriftAdvice;
  auto reads = drift::read_drift(conn, session.project_id, *session.declared_scope, target);
  if (!reads) return fail_internal(reads.error().display(), reads.error());
  return advise_drift(*names, *reads, session, target);
}

// The same answered by the snapshot the hook holds, without a read.
// The copy's scope names are kept for the state the hook reads (the copy is current there), so
// that the database path answers them without reading every node once the copy went idle.
DriftAnswer drift_from_snapshot(db::Connection& conn, const GraphSnapshot& snapshot,
                                const GraphSnapshot::Governing& governing, const session::SessionSummary& session,
                                const std::string& target) {
  auto shared = snapshot.shared_scope_names();
  const auto& names = *shared;
  context_engine::drift::remember_scope_names(conn, session.project_id, &snapshot, std::move(shared));
  if (names.empty()) return kNoDriftAdvice;
  return advise_drift(names, snapshot.file_drift_reads(*session.declared_scope, governing), session, target);
}

// The plan of a pre-tool-use on the state `conn` reads. With `memory_only` (a network thread),
// none unless the snapshot is already current and answers both the bundle and the drift.
std::optional<Result<PreToolUsePlan>> plan_pre_on(const Sources& sources, db::Connection& conn,
                                                  const session::SessionSummary& session, const std::string& target,
                                                  const AnswerRoom& room, bool memory_only, Timings* timings) {
  const std::string key = std::string(context_engine::resolver::kFileScopePrefix) + target;
  const bool workspace = session.workspace_id && sources.registry;
  if (memory_only && workspace) return std::nullopt;
  std::shared_ptr<const GraphSnapshot> snapshot;
  if (!workspace) {
    HookPlanTimer looked_up(timings, &Timings::snapshot_us);
    snapshot = memory_only ? context_engine::graph_snapshot::held_snapshot(conn, session.project_id)
                           : context_engine::graph_snapshot::renewed_snapshot(conn, session.project_id);
  }
  // The file's governing nodes, matched once for the drift and the bundle.
  std::optional<GraphSnapshot::Governing> governing;
  if (snapshot) governing = snapshot->governing_of(target);
  if (memory_only && !governing) return std::nullopt;

  PreToolUsePlan planned;
  if (session.declared_scope) {
    DriftAnswer advice;
    if (governing) {
      advice = drift_from_snapshot(conn, *snapshot, *governing, session, target);
    } else {
      auto read = drift_from_database(conn, session, target);
      if (!read) return fail(read.error());
      advice = std::move(*read);
    }
    std::tie(planned.advice.action, planned.advice.notification) = std::move(advice);
    if (planned.advice.notification) planned.drift_key = fmt::format("drift\x1f{}", target);
  }

  // The drift warning goes to the model after the context, in the same answer.
  AnswerRoom context_room = room;
  if (planned.advice.notification && planned.advice.notification->level == "warning") {
    const std::size_t warning = integrations::adapters::text_size(room.unit, planned.advice.notification->message) + 1;
    context_room.room = room.room > warning ? room.room - warning : 0;
  }

  // An agent's room is a few kilobytes: its answer is built here whatever the nodes not yet
  // delivered weigh. A new session's calls in a folder weigh every node of its bundle to pick the
  // few that fit, and sent to a worker each paid two hops between threads, which on a busy
  // machine cost more than the reading; many nodes are weighed by their names and their
  // contents' sizes, and only the contents handed over are read. A larger room reads on a network
  // thread only what a network thread may answer.
  const bool small_room = room.room <= kInlineContextBytes;
  std::optional<FittedAnswer> fitted;
  if (governing) {
    auto kept = undelivered_of(sources.sessions, snapshot->file_bundle_nodes(*governing), session.id);
    if (!kept) return fail(kept.error());
    const std::size_t undelivered = kept->rules.size() + kept->specs.size() + kept->standards.size();
    if (small_room && undelivered > kWeighedFrom) {
      auto weighed = fit_delivered(conn, *kept, context_room, LeftFor{target});
      if (!weighed) return fail_internal(weighed.error().message(), weighed.error());
      fitted = std::move(*weighed);
    } else {
      auto from_snapshot =
          delivered_from(conn, *kept,
                         memory_only && !small_room ? std::optional<std::size_t>(kInlineContextBytes) : std::nullopt);
      if (!from_snapshot) return fail_internal(from_snapshot.error().message(), from_snapshot.error());
      if (*from_snapshot) {
        fitted = fit_answer((*from_snapshot)->read.bundle, (*from_snapshot)->unread, context_room, LeftFor{target});
      }
    }
  }
  if (!fitted) {
    if (memory_only) return std::nullopt;
    auto bundle = resolve_bundle(sources, conn, session.project_id, session.workspace_id, key);
    if (!bundle) return fail(bundle.error());
    auto fresh = sources.sessions.get_uninject_nodes(session.id, bundle_node_ids(*bundle));
    if (!fresh) return fail_internal(fresh.error().message(), fresh.error());
    Candidates read{cap_bundle(filter_bundle_to_ids(*bundle, *fresh), kMaxContextBytes), 0};
    read.unread = fresh->size() - bundle_node_ids(read.read.bundle).size();
    fitted = fit_answer(read.read.bundle, read.unread, context_room, LeftFor{target});
  }
  // A long answer is built and written on a worker: the network thread keeps answering others.
  if (memory_only && fitted->text.size() > kInlineContextBytes) return std::nullopt;
  planned.advice.context = std::move(fitted->text);
  planned.fresh_ids = std::move(fitted->delivered);
  return planned;
}

// The project-level nodes the session digest states in full, when the agent's own session-start
// hook prints it (Claude Code's and Codex's installs write it as an envelope in the project) and
// the envelope holds the digest as it is now.
std::vector<std::string> digest_shown_nodes(const Sources& sources, db::Connection& conn,
                                            const std::string& project_id,
                                            const std::optional<std::string>& agent_key) {
  if (!agent_key) return {};
  std::string_view envelope_agent;
  if (agent_key->starts_with("claude-code:")) envelope_agent = "claude";
  if (agent_key->starts_with("codex:")) envelope_agent = "codex";
  if (envelope_agent.empty()) return {};
  auto root = project_root::root_with_connection(conn, sources.registry, project_id);
  if (!root || !*root) return {};
  return integrations::session_digest::shown_node_names(conn, **root, project_id, envelope_agent);
}

}  // namespace

Result<HookRead> HookRead::begin(const Sources& sources, Timings* timings) {
  HookRead read;
  if (sources.pool) {
    auto lease = [&] {
      HookPlanTimer waited(timings, &Timings::lease_us);
      return sources.pool->acquire();
    }();
    if (lease) {
      if (auto began = db::read_transaction::begin(**lease); !began) return fail(began.error());
      read.lease_.emplace(std::move(*lease));
      return read;
    }
    logging::warn("hook read connection unavailable; reading through the main connection",
                  {{"error", lease.error().display()}});
  }
  read.guard_.emplace(sources.main.lock());
  return read;
}

std::optional<HookRead> HookRead::begin_held(const Sources& sources) {
  if (!sources.pool) return std::nullopt;
  auto lease = sources.pool->try_acquire();
  if (!lease) return std::nullopt;
  if (!db::read_transaction::begin(**lease)) return std::nullopt;
  // A reader of a WAL database waits only in rare moments (a checkpoint's or a recovery's);
  // here it gives up at once instead.
  sqlite3_busy_timeout((**lease).get(), 0);
  HookRead read;
  read.lease_.emplace(std::move(*lease));
  read.held_ = true;
  return read;
}

HookRead::HookRead(HookRead&& other) noexcept
    : lease_(std::move(other.lease_)), guard_(std::move(other.guard_)), held_(other.held_) {
  other.lease_.reset();
  other.guard_.reset();
}

HookRead::~HookRead() {
  if (!lease_) return;
  db::Connection& conn = **lease_;
  if (held_) sqlite3_busy_timeout(conn.get(), db::kReadBusyTimeoutMs);
  end_hook_read(conn);
}

db::Connection& HookRead::operator*() { return lease_ ? **lease_ : **guard_; }

namespace {

// The target as the hooks take it. The empty target is the empty path (the project level
// resolved, its drift scored, the path recorded as touched); the project's folder in any other
// spelling (".", its own path, as a search over the whole project names it) is no file.
repo::project_path::ProjectPath hook_located(const std::optional<fs::path>& root, const std::string& target) {
  using repo::project_path::Place;
  if (target.empty()) return {Place::File, {}, {}};
  return repo::project_path::locate(root, target);
}

}  // namespace

Result<repo::project_path::ProjectPath> hook_target(const Sources& sources, db::Connection& conn,
                                                    const std::string& project_id, const std::string& target) {
  std::optional<fs::path> root;
  if (fs::path(target).is_absolute()) {
    auto found = project_root::root_with_connection(conn, sources.registry, project_id);
    if (!found) return fail_internal(found.error().display(), found.error());
    root = std::move(*found);
  }
  return hook_located(root, target);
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

std::optional<std::string> session_workspace(db::SharedConnection* registry_db, const std::string& project_id,
                                             const std::optional<std::string>& asked) {
  // A workspace the project does not belong to is never taken: its context and its links'
  // shares are another team's.
  if (!registry_db) return std::nullopt;
  auto registry = registry_db->lock();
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

Result<SessionStartPlan> plan_session_start(const Sources& sources, const std::string& project_id,
                                            const std::optional<std::string>& workspace_id,
                                            const std::optional<std::string>& agent_key) {
  auto read = HookRead::begin(sources);
  if (!read) return fail(read.error());
  db::Connection& conn = **read;
  SessionStartPlan out;
  out.digest_nodes = digest_shown_nodes(sources, conn, project_id, agent_key);
  if (!(workspace_id && sources.registry)) {
    if (auto snapshot = context_engine::graph_snapshot::renewed_snapshot(conn, project_id)) {
      // A new session has received nothing yet: the whole bundle goes.
      if (auto ids = snapshot->resolve("")) {
        auto delivered = read_delivered(conn, *ids, kMaxContextBytes);
        if (!delivered) return fail_internal(delivered.error().message(), delivered.error());
        if (*delivered) {
          out.capped = std::move(**delivered);
          out.unread = ids->rules.size() + ids->specs.size() + ids->standards.size() -
                       bundle_node_ids(out.capped.bundle).size();
          return out;
        }
      }
    }
  }
  auto whole = resolve_bundle(sources, conn, project_id, workspace_id, "");
  if (!whole) return fail(whole.error());
  out.capped = cap_bundle(*whole, kMaxContextBytes);
  out.unread = bundle_node_ids(*whole).size() - bundle_node_ids(out.capped.bundle).size();
  return out;
}

Result<Advice> mark_session_start(session::SessionManager& sessions, const std::string& session_id,
                                  SessionStartPlan plan, const AnswerRoom& room) {
  // What the agent's session digest already printed at this session start (the goal, the tech
  // stack, the constraints) is not printed twice; it counts as delivered all the same.
  ContextBundle shown = std::move(plan.capped.bundle);
  if (!plan.digest_nodes.empty()) {
    const std::unordered_set<std::string_view> stated(plan.digest_nodes.begin(), plan.digest_nodes.end());
    std::vector<std::string> told;
    for (auto* section : {&shown.rules, &shown.specs, &shown.standards}) {
      std::erase_if(*section, [&](const db::context_node::ContextNode& node) {
        if (node.scope_level != "project" || !stated.contains(node.name)) return false;
        told.push_back(node.id);
        return true;
      });
    }
    if (auto marked = sessions.mark_nodes_injected(session_id, told); !marked) {
      return fail_internal(marked.error().message(), marked.error());
    }
  }
  // Only what the answer holds is delivered: the rest comes with the first tool calls, whose
  // files' bundles all hold the project's own nodes.
  FittedAnswer fitted = fit_answer(shown, plan.unread, room, LeftFor{});
  if (auto marked = sessions.mark_nodes_injected(session_id, fitted.delivered); !marked) {
    return fail_internal(marked.error().message(), marked.error());
  }
  Advice advice;
  advice.context = std::move(fitted.text);
  if (!advice.context.empty()) {
    advice.notification =
        Notification{"info", fmt::format("Injected {} context nodes for project", fitted.delivered.size())};
  }
  return advice;
}

Result<PreToolUsePlan> plan_pre_tool_use(const Sources& sources, const session::SessionSummary& session,
                                         const std::string& target, const AnswerRoom& room, Timings* timings) {
  auto read = HookRead::begin(sources, timings);
  if (!read) return fail(read.error());
  db::Connection& conn = **read;
  auto located = hook_target(sources, conn, session.project_id, target);
  if (!located) return fail(located.error());
  // Not a file of this project (the project's folder itself maps no file): nothing to hand
  // over and nothing to warn about.
  if (located->place != repo::project_path::Place::File) return PreToolUsePlan{};
  return *plan_pre_on(sources, conn, session, located->path, room, false, timings);
}

std::optional<Result<PreToolUsePlan>> plan_pre_tool_use_held(const Sources& sources,
                                                             const session::SessionSummary& session,
                                                             const std::string& target, const AnswerRoom& room,
                                                             Timings* timings) {
  // An absolute target is resolved on the file system first; a relative one needs neither.
  if (fs::path(target).is_absolute()) return std::nullopt;
  const auto located = hook_located(std::nullopt, target);
  if (located.place != repo::project_path::Place::File) return PreToolUsePlan{};
  auto read = HookRead::begin_held(sources);
  if (!read) return std::nullopt;
  return plan_pre_on(sources, **read, session, located.path, room, true, timings);
}

Status mark_pre_tool_use(session::SessionManager& sessions, const std::string& session_id, PreToolUsePlan& plan,
                         Timings* timings) {
  if (!plan.drift_key.empty()) {
    // A file's drift is told once per session: told again on every tool call, it is noise.
    auto fresh = sessions.tell_once(session_id, std::span<const std::string>(&plan.drift_key, 1));
    if (!fresh) return fail_internal(fresh.error().message(), fresh.error());
    if (fresh->empty()) {
      plan.advice.action = "allow";
      plan.advice.notification.reset();
    }
  }
  if (!plan.fresh_ids.empty()) {
    HookPlanTimer marking(timings, &Timings::session_us);
    if (auto marked = sessions.mark_nodes_injected(session_id, plan.fresh_ids); !marked) {
      return fail_internal(marked.error().message(), marked.error());
    }
  }
  return {};
}

Result<PostToolUsePlan> plan_post_tool_use(const Sources& sources, const change_tracking::watcher_manager::WatcherManager& watchers,
                                           const std::string& project_id, const std::string& target) {
  // The target as a path of the project, its root, and the spec it is checked against, read on
  // one committed state; the file itself is read after it.
  PostToolUsePlan out;
  std::optional<fs::path> root;
  std::optional<workflows::drift::orchestrator::SpecFields> spec;
  {
    auto read = HookRead::begin(sources);
    if (!read) return fail(read.error());
    db::Connection& conn = **read;
    auto located = hook_target(sources, conn, project_id, target);
    if (!located) return fail(located.error());
    // The project's folder itself is no file to record.
    if (located->place != repo::project_path::Place::File) return out;
    out.target = std::move(located->path);
    if (!located->checkout.empty()) {
      // A file of a worktree is read in the worktree, where the agent changed it.
      root = std::move(located->checkout);
    } else {
      auto found_root = project_root::root_with_connection(conn, sources.registry, project_id);
      if (!found_root) return fail_internal(found_root.error().display(), found_root.error());
      root = std::move(*found_root);
      if (!root) return out;
    }
    // A session of a project that is not (or no longer) stored has no rules to break.
    if (auto loaded = workflows::drift::per_change::load_spec(conn, project_id)) {
      spec = std::move(*loaded);
    } else if (loaded.error().hint() != ErrorHint::NotFound) {
      logging::warn("post-tool-use check skipped: spec unreadable",
                    {{"project_id", project_id}, {"error", loaded.error().display()}});
    }
  }
  if (!spec) return out;

  FileFindings found{.path = *out.target, .entries = {}, .text = std::nullopt, .spec = std::move(*spec)};
  // A check that cannot run costs only its findings. The stamp is read before the check: a
  // change to the tree's shape during it makes the next check walk.
  auto stamp = watchers.tree_stamp(*root);
  if (auto checked = workflows::drift::per_change::detect_in_file(found.spec, *root, found.path, stamp)) {
    found.entries = std::move(checked->entries);
    found.text = std::move(checked->text);
    out.checked = true;
  } else {
    logging::warn("post-tool-use check failed", {{"project_id", project_id}, {"error", checked.error().display()}});
  }
  // Each finding once per session; the same rule broken on several lines is one, told with a
  // few of its other lines.
  std::unordered_map<std::string, std::size_t> seen;
  for (std::size_t at = 0; at < found.entries.size(); ++at) {
    auto key = finding_key(found.entries[at], found);
    auto [it, fresh] = seen.try_emplace(key, out.keys.size());
    if (!fresh) {
      auto& others = out.others_of_key[it->second];
      if (others.size() <= kMaxOtherLinesNamed) others.push_back(at);
      continue;
    }
    out.keys.push_back(std::move(key));
    out.first_of_key.push_back(at);
    out.others_of_key.emplace_back();
  }
  out.found = std::move(found);
  return out;
}

Result<Advice> mark_post_tool_use(session::SessionManager& sessions, const std::string& session_id,
                                  PostToolUsePlan& plan, const AnswerRoom& room) {
  Advice advice;
  // A file outside the project is no touch of its files.
  if (!plan.target) return advice;
  if (auto recorded = sessions.record_file_touch(session_id, *plan.target); !recorded) {
    return fail_internal(recorded.error().message(), recorded.error());
  }
  if (!plan.found) return advice;
  // A rule the file keeps now is told again when it is broken again.
  const std::string prefix = findings_prefix(plan.found->path);
  if (plan.checked) {
    if (auto forgot = sessions.forget_told(session_id, prefix, plan.keys); !forgot) {
      return fail_internal(forgot.error().message(), forgot.error());
    }
  }
  if (plan.keys.empty()) return advice;
  // Every finding not told yet is a candidate, not only the file's first few: those past the
  // first answers' share would otherwise never be told, though the answer says they follow.
  auto fresh = sessions.tell_once(session_id, plan.keys);
  if (!fresh) return fail_internal(fresh.error().message(), fresh.error());
  if (fresh->empty()) return advice;
  // At most kMaxFindingsPerAnswer of them, and as many of those as the answer holds whole; the
  // others count as not told, and a later call on the file tells them.
  std::size_t told_count = std::min(fresh->size(), kMaxFindingsPerAnswer);
  auto render = [&](std::size_t count) {
    std::vector<std::size_t> told;
    std::vector<std::vector<std::size_t>> also;
    for (std::size_t i = 0; i < count; ++i) {
      told.push_back(plan.first_of_key[(*fresh)[i]]);
      also.push_back(plan.others_of_key[(*fresh)[i]]);
    }
    return render_findings(*plan.found, told, fresh->size() - count, also);
  };
  std::string text = render(told_count);
  while (told_count > 0 && integrations::adapters::text_size(room.unit, text) > room.room) {
    text = render(--told_count);
  }
  if (told_count < fresh->size()) {
    // Those left out count as not told: the next change of the file tells them.
    std::vector<std::string> keep;
    std::vector<bool> dropped(plan.keys.size(), false);
    for (std::size_t i = told_count; i < fresh->size(); ++i) dropped[(*fresh)[i]] = true;
    for (std::size_t i = 0; i < plan.keys.size(); ++i) {
      if (!dropped[i]) keep.push_back(plan.keys[i]);
    }
    if (auto forgot = sessions.forget_told(session_id, prefix, keep); !forgot) {
      return fail_internal(forgot.error().message(), forgot.error());
    }
  }
  if (told_count == 0) return advice;
  advice.context = std::move(text);
  advice.action = "warn";
  // The context tells the model each rule; the user is told that it was.
  advice.notification = Notification{
      "notice", fmt::format("{} breaks {} project rule{}", plan.found->path, told_count, told_count == 1 ? "" : "s")};
  return advice;
}

}  // namespace quorvane::workflows::hook_plan
