/*
 * Keeps enforcement proposals: replace_pending swaps in a new batch, set_status records the
 * decision on one, and the remaining functions read them. Reads go through read_proposals, which
 * puts kSelect before a query tail and maps rows with row_to_proposal. Once set_status has changed
 * a proposal's status it is no longer pending, so later batches leave it in place.
 */
#include "db/enforcement_proposal.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/savepoint.h"
#include "db/util.h"

namespace quorvane::db::enforcement_proposal {

namespace {

// row_to_proposal reads these by position, 0 for id to 10 for item_text, so the two have to change
// together.
constexpr std::string_view kSelect =
    "SELECT id, project_id, target_kind, target_ref, payload, enforceable, reason, status, source, created_at, "
    "item_text FROM enforcement_proposal";

// The tail follows the table name directly and has to begin with a space. The remaining arguments
// fill ?1, ?2 and so on in order.
template <typename... Args>
Result<std::vector<EnforcementProposal>> read_proposals(Connection& conn, std::string_view tail, const Args&... args) {
  return read_rows(conn, fmt::format("{}{}", kSelect, tail), row_to_proposal, args...);
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const EnforcementProposal& p) {
  out = nlohmann::ordered_json::object();
  out["id"] = p.id;
  out["project_id"] = p.project_id;
  out["target_kind"] = p.target_kind;
  out["target_ref"] = p.target_ref;
  out["payload"] = p.payload;
  out["enforceable"] = p.enforceable;
  out["reason"] = p.reason;
  out["status"] = p.status;
  out["source"] = p.source;
  out["created_at"] = p.created_at;
  out["item_text"] = p.item_text;
}

Result<EnforcementProposal> row_to_proposal(const Statement& row) {
  EnforcementProposal p;
  Status s;
  // The || chain stops at the first column that fails, so s still holds that column's error when
  // it is returned.
  if (!(s = take(row.text(0), p.id)) || !(s = take(row.text(1), p.project_id)) ||
      !(s = take(row.text(2), p.target_kind)) || !(s = take(row.text(3), p.target_ref)) ||
      !(s = take(row.text(4), p.payload)) || !(s = take(row.boolean(5), p.enforceable)) ||
      !(s = take(row.text(6), p.reason)) || !(s = take(row.text(7), p.status)) || !(s = take(row.text(8), p.source)) ||
      !(s = take(row.text(9), p.created_at)) || !(s = take(row.text(10), p.item_text))) {
    return fail(s.error());
  }
  return p;
}

Result<EnforcementProposal> get_proposal(Connection& conn, std::string_view id) {
  auto rows = read_proposals(conn, " WHERE id = ?1", id);
  if (!rows) return fail(rows.error());
  if (rows->empty()) return fail(QuorvaneError::not_found(fmt::format("enforcement proposal not found: {}", id)));
  return std::move(rows->front());
}

Result<std::vector<EnforcementProposal>> list_by_project(Connection& conn, std::string_view project_id,
                                                         const std::optional<std::string>& status) {
  if (status) {
    return read_proposals(conn, " WHERE project_id = ?1 AND status = ?2 ORDER BY created_at DESC, id DESC", project_id,
                          *status);
  }
  return read_proposals(conn, " WHERE project_id = ?1 ORDER BY created_at DESC, id DESC", project_id);
}

Result<EnforcementProposal> set_status(Connection& conn, std::string_view id, std::string_view status) {
  // "pending" is refused like any other word, so this function cannot reopen a reviewed proposal.
  if (status != "accepted" && status != "rejected") {
    return fail(QuorvaneError::invalid(
        fmt::format("invalid enforcement proposal status '{}': must be accepted or rejected", status)));
  }
  if (auto s = conn.execute("UPDATE enforcement_proposal SET status = ?1 WHERE id = ?2", status, id); !s) {
    return fail(s.error());
  }
  // SQLite counts matched rows even when the value stays the same, so setting a status twice
  // succeeds and 0 means only that the id is unknown.
  if (conn.changes() == 0) {
    return fail(QuorvaneError::not_found(fmt::format("enforcement proposal not found: {}", id)));
  }
  return get_proposal(conn, id);
}

Result<uint64_t> replace_pending(Connection& conn, std::string_view project_id, std::string_view source,
                                 const std::vector<NewProposal>& proposals) {
  // Failures leave by returning from the lambda, which is how in_savepoint learns of them. The
  // delete comes first, or it would take the new pending rows too. With 5 pending and 2 new
  // proposals the result is 2; an empty list just clears the pending ones and gives 0.
  return savepoint::in_savepoint(conn, "enforcement_replace", [&]() -> Result<uint64_t> {
    if (auto s = conn.execute("DELETE FROM enforcement_proposal WHERE project_id = ?1 AND status = 'pending'",
                              project_id);
        !s) {
      return fail(s.error());
    }
    for (const auto& p : proposals) {
      auto id = util::generate_id(conn);
      if (!id) return fail(id.error());
      if (auto s = conn.execute(
              "INSERT INTO enforcement_proposal (id, project_id, target_kind, target_ref, payload, enforceable, "
              "reason, source, item_text) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
              *id, project_id, p.target_kind, p.target_ref, p.payload, p.enforceable, p.reason, source, p.item_text);
          !s) {
        return fail(s.error());
      }
    }
    return static_cast<uint64_t>(proposals.size());
  });
}

}  // namespace quorvane::db::enforcement_proposal
