// The reviewed file changes (main-database table `change_event`) as the change review reads and
// marks them.
//
// ChangeEvent is one row; its JSON form holds the 24 columns in table order, absent values as
// null, the reasons as the stored JSON array text (a string, not an array).
// list_change_events answers a project's events newest first, filtered by any of the given
// classifications, a user action and a first timestamp, `limit` of them after `offset`.
// count_change_events counts a project's events by classification and review state.
// find_change_event answers none for an id no event has. set_user_action records the user's
// action and the review's time; false when no event has the id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::db::change_event {

// requires: main read (set_user_action: main lock).

struct ChangeEvent {
  std::string id;
  std::string project_id;
  std::optional<std::string> session_id;
  std::string timestamp;
  std::string source;
  std::optional<std::string> git_commit_hash;
  std::optional<std::string> git_author;
  std::string change_type;
  std::string file_path;
  std::optional<std::string> old_file_path;
  std::optional<std::string> diff_summary;
  std::optional<std::string> diff_stat;
  std::string classification;
  double classification_confidence = 0.0;
  std::string classification_reasons;
  std::optional<std::string> matched_node_id;
  std::optional<std::string> matched_task_id;
  std::optional<std::string> matched_file_mapping_id;
  std::string user_action;
  std::optional<std::string> suggested_placement;
  std::optional<std::string> ingested_node_id;
  std::optional<std::string> sync_batch_id;
  std::string created_at;
  std::optional<std::string> reviewed_at;
};

void to_json(nlohmann::ordered_json& out, const ChangeEvent& event);

struct ListFilter {
  std::string project_id;
  std::vector<std::string> classifications;  // empty: any
  std::optional<std::string> user_action;
  std::optional<std::string> since;
  uint32_t limit = 0;
  uint32_t offset = 0;
};

// pending_review: user action "pending"; pending_attention: pending and classified drift or
// unknown.
struct Counts {
  uint32_t total = 0, expected = 0, growth = 0, drift = 0, unknown = 0, pending_review = 0, pending_attention = 0;
};

Result<std::vector<ChangeEvent>> list_change_events(Connection& conn, const ListFilter& filter);
Result<Counts> count_change_events(Connection& conn, std::string_view project_id);
Result<std::optional<ChangeEvent>> find_change_event(Connection& conn, std::string_view id);
Result<bool> set_user_action(Connection& conn, std::string_view id, std::string_view user_action);

}  // namespace quorvane::db::change_event
