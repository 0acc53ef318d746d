// Edge change events (main-database table `edge_change_event`): proposed changes to a project's
// automatic context edges, waiting for the user's decision.
//
// Edge derivation files a pending "remove" event for an automatic edge it no longer supports;
// the user accepts it (the edge is deleted) or rejects it (the edge becomes manual). Each event
// is reviewed at most once: mark_edge_change_event moves only a pending event, and an id that
// names no event is refused with the same text as an event already reviewed. Functions run on
// the caller's connection (inside its transaction when one is open) and open none of their own;
// the schema deletes events with their project or nodes and clears `prior_edge_id` when the
// edge it names is deleted. Pending lists are newest first.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::db::edge_change_event {

// requires: main lock; main read for the reads.

enum class EdgeChangeAction { Add, Remove };
enum class ReviewDecision { Accepted, Rejected };

std::string_view action_text(EdgeChangeAction action);
std::string_view decision_text(ReviewDecision decision);

struct EdgeChangeEvent {
  std::string id;
  std::string project_id;
  std::string derive_run_id;
  std::string source_node_id;
  std::string target_node_id;
  std::string relationship;
  std::string action;  // "add" or "remove"
  std::optional<double> confidence;
  std::string signals_json;
  std::optional<std::string> prior_edge_id;
  std::string timestamp;
  std::string user_action;  // "pending", "accepted" or "rejected"
  std::optional<std::string> reviewed_at;
  std::optional<std::string> reviewer;

  bool operator==(const EdgeChangeEvent&) const = default;
};

// The fourteen members in field order, absent values as null, signals_json as a string.
void to_json(nlohmann::ordered_json& out, const EdgeChangeEvent& event);

struct CreateEdgeChangeEvent {
  std::string project_id;
  std::string derive_run_id;
  std::string source_node_id;
  std::string target_node_id;
  std::string relationship;
  EdgeChangeAction action = EdgeChangeAction::Remove;
  std::optional<double> confidence;
  std::string signals_json = "{}";
  std::optional<std::string> prior_edge_id;
};

Result<EdgeChangeEvent> row_to_event(const Statement& row);

// Other "edge_change_event not found: {id}" when no event has the id.
Result<EdgeChangeEvent> get_edge_change_event(Connection& conn, std::string_view id);
Result<std::vector<EdgeChangeEvent>> list_pending_edge_change_events(Connection& conn, std::string_view project_id);
Result<bool> has_pending_removal_for_edge(Connection& conn, std::string_view edge_id);
// A refused insert (a project, node or edge that does not exist) is a Database error.
// The edges of the project that already have a pending removal proposal.
Result<std::set<std::string, std::less<>>> pending_removal_edge_ids(Connection& conn, std::string_view project_id);

// Creates many events with one statement prepared once, as create_edge_change_event does,
// without reading them back. The writer must not outlive the connection.
class EdgeChangeEventWriter {
 public:
  static Result<EdgeChangeEventWriter> prepare(Connection& conn);
  Status create(const CreateEdgeChangeEvent& input);

 private:
  explicit EdgeChangeEventWriter(Statement insert) : insert_(std::move(insert)) {}
  Statement insert_;
};

Result<EdgeChangeEvent> create_edge_change_event(Connection& conn, const CreateEdgeChangeEvent& input);
// Other "edge_change_event not found or already reviewed: {id}" unless the event is pending.
Status mark_edge_change_event(Connection& conn, std::string_view id, ReviewDecision decision,
                              const std::optional<std::string>& reviewer);

}  // namespace quorvane::db::edge_change_event
