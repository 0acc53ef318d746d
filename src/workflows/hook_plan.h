// What the agent hooks hand over, worked out apart from HTTP: each hook plans its answer on one
// committed state of the main database, before the session changes (a failure leaves the
// session as it was), then marks the session with what the answer delivers. The handlers
// (api/handlers/hook_runtime) parse the request, find the session, and turn plans into answers.
//
// Errors are internal errors carrying the text the hook answers with (a failed read's display
// text, the session registry's message), but for a read that cannot begin, whose database error
// comes as it is. The rendering and reading of a bundle is in hook_plan_bundle.h, the
// post-tool-use findings' texts in hook_plan_findings.h.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "context_engine/drift.h"
#include "core/error.h"
#include "db/read_pool.h"
#include "db/shared_connection.h"
#include "db/sqlite.h"
#include "repo/project_path.h"
#include "workflows/hook_plan_bundle.h"
#include "workflows/hook_plan_findings.h"
#include "session/session.h"
#include "change_tracking/watcher_manager.h"

namespace quorvane::workflows::hook_plan {

// One answer fits in its room (AnswerRoom, hook_plan_bundle.h), at most kMaxContextBytes. A
// post-tool-use answer tells at most kMaxFindingsPerAnswer findings, the rest after a later
// change.
inline constexpr std::size_t kMaxFindingsPerAnswer = 20;
// A rule broken on several lines of a file is told with at most this many of its other lines.
inline constexpr std::size_t kMaxOtherLinesNamed = 10;

// What the hooks read and mark.
struct Sources {
  db::SharedConnection& main;
  db::ReadPool* pool = nullptr;               // read-only connections of main's file; null: read `main`
  db::SharedConnection* registry = nullptr;   // null: no registry open
  session::SessionManager& sessions;
};

// Where a plan's time went, when the caller times it (microseconds, added to).
struct Timings {
  double lease_us = 0;     // waiting for a read connection
  double snapshot_us = 0;  // finding the graph copy current, or bringing it up to date
  double session_us = 0;   // marking the delivered nodes in the session
};

// One committed state of the main database for a hook, held while it lives: a connection of
// the pool inside a read transaction, so a writer holding main's lock is never waited for;
// without the pool, or when none can be opened (logged), `main` under its lock. Ending the read
// cannot lose anything; a connection that cannot end it is closed, not lent again.
class HookRead {
 public:
  // A failed BEGIN is the error.
  static Result<HookRead> begin(const Sources& sources, Timings* timings = nullptr);
  // For a network thread: an idle pooled connection only, whose reads give up at once instead of
  // waiting for a lock of the database; none when that cannot be had.
  static std::optional<HookRead> begin_held(const Sources& sources);

  HookRead(HookRead&& other) noexcept;
  HookRead& operator=(HookRead&&) = delete;
  ~HookRead();
  db::Connection& operator*();

 private:
  HookRead() = default;
  std::optional<db::ReadPool::Lease> lease_;
  std::optional<db::SharedConnection::Guard> guard_;
  bool held_ = false;
};

struct Notification {
  std::string level;  // "info", "notice" (for the user alone) or "warning"
  std::string message;
  bool operator==(const Notification&) const = default;
};

// The JSON form of a notification in the hooks' answers: {"level","message"}. Beside the record,
// where the JSON library looks for it.
void to_json(nlohmann::ordered_json& out, const Notification& notification);

// What an answer hands over.
struct Advice {
  std::string context;
  std::string action = "allow";  // or "warn"
  std::optional<Notification> notification;
};

// The target as the hooks use it (repo::project_path::locate): an absolute target against the
// project's root, looked up for it (none: the project has no root, and the target is outside); a
// relative one without the disk or the root. The empty target is the file of the empty path (the
// project level resolved, its drift scored, recorded as touched); the project's folder in any
// other spelling maps no file, and the hooks hand over nothing for it.
// requires: main read (a HookRead); not the registry lock, which it takes.
Result<repo::project_path::ProjectPath> hook_target(const Sources& sources, db::Connection& conn,
                                                    const std::string& project_id, const std::string& target);

// The advice for a drift level: low "allow"; medium "allow" with the info "Moderate drift: {}
// is related to but outside scope '{}'"; high "warn" with the warning "High drift: {} is
// outside declared scope '{}'" (target, scope).
std::pair<std::string, std::optional<Notification>> drift_advice(context_engine::drift::DriftLevel level,
                                                                 const std::string& target,
                                                                 const std::string& declared_scope);

// Session start.

// The workspace of a session being started: `asked` when the project is a member of it (its
// registry entry names it), else the one the project's shared context implies; none without a
// registry or when it cannot answer (logged). requires: no database lock.
std::optional<std::string> session_workspace(db::SharedConnection* registry, const std::string& project_id,
                                             const std::optional<std::string>& asked);

// The project's whole context (the empty scope): the leading nodes read, up to kMaxContextBytes,
// and how many more there are; and the project-level node names the agent's installed session
// digest states in full (`agent_key` of Claude Code or Codex whose digest envelope is current).
struct SessionStartPlan {
  CappedBundle capped;
  std::size_t unread = 0;
  std::vector<std::string> digest_nodes;
};
Result<SessionStartPlan> plan_session_start(const Sources& sources, const std::string& project_id,
                                            const std::optional<std::string>& workspace_id,
                                            const std::optional<std::string>& agent_key);

// The answer of the plan fitted in the room (fit_answer), the nodes the digest states left out of
// it; marks those and the nodes the answer holds injected, and no other. The notification is
// "Injected {} context nodes for project" (level "info", the nodes the answer holds counted) when
// the text is not empty.
Result<Advice> mark_session_start(session::SessionManager& sessions, const std::string& session_id,
                                  SessionStartPlan plan, const AnswerRoom& room);

// Pre-tool-use.

// The context of the target the session has not received, fitted in the room (fit_answer; a
// drift warning, which the model reads after it, taken from the room first), and with a declared
// intent the drift advice; `fresh_ids` are the nodes the context holds, `drift_key` is what the
// session is told of the advice once by (empty: no advice to tell).
struct PreToolUsePlan {
  std::vector<std::string> fresh_ids;
  Advice advice;
  std::string drift_key;
};

// On a worker. The project's graph snapshot answers when it is current or brought up to date
// (drift included: no database read for it); the database answers what it cannot, and
// everything for a workspace session. A target outside the project, or its folder itself, gets
// an empty plan.
Result<PreToolUsePlan> plan_pre_tool_use(const Sources& sources, const session::SessionSummary& session,
                                         const std::string& target, const AnswerRoom& room = {},
                                         Timings* timings = nullptr);

// On a network thread: the same from memory and an idle read connection, or none (ask for a
// worker) for an absolute target, a workspace session, a snapshot not current, a context over
// kInlineContextBytes, or undelivered nodes over it when the room is larger than it (a room of at
// most kInlineContextBytes, an agent's, is filled whatever the undelivered nodes weigh).
std::optional<Result<PreToolUsePlan>> plan_pre_tool_use_held(const Sources& sources,
                                                             const session::SessionSummary& session,
                                                             const std::string& target, const AnswerRoom& room = {},
                                                             Timings* timings = nullptr);

// Tells the session the plan's drift advice once (told before: the advice becomes a plain
// "allow") and marks its fresh nodes injected.
Status mark_pre_tool_use(session::SessionManager& sessions, const std::string& session_id, PreToolUsePlan& plan,
                         Timings* timings = nullptr);

// Post-tool-use.

// The target as a path of the project (none: outside it or its folder itself, nothing to
// record) and, when the project has a root and a readable spec, the file checked against the
// project's rules with each finding once. A check that cannot run costs only its findings (logged).
struct PostToolUsePlan {
  std::optional<std::string> target;
  std::optional<FileFindings> found;
  std::vector<std::string> keys;           // each finding's key, once
  std::vector<std::size_t> first_of_key;   // the entry each key was first seen at
  std::vector<std::vector<std::size_t>> others_of_key;  // a few of the key's later entries
  bool checked = false;                    // the check ran: a key it did not find no longer holds
};
Result<PostToolUsePlan> plan_post_tool_use(const Sources& sources, const change_tracking::watcher_manager::WatcherManager& watchers,
                                           const std::string& project_id, const std::string& target);

// Records the target as touched, then tells the session the findings it was not told before
// (at most kMaxFindingsPerAnswer of them, and of those as many as the room holds; the others
// count as not told, and the next change of the file tells them): "warn" with their text and the
// notice "{path} breaks {n} project rule(s)"; nothing new answers "allow". A rule is told once
// per file while the file keeps breaking it, whatever lines the agent edits; once a check finds
// the file keeping it, it is told again when broken again. A target outside the project records
// nothing.
Result<Advice> mark_post_tool_use(session::SessionManager& sessions, const std::string& session_id,
                                  PostToolUsePlan& plan, const AnswerRoom& room = {});

}  // namespace quorvane::workflows::hook_plan
