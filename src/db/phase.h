// Phases (main-database table `phase`): the ordered stages of a project's plan.
//
// Functions run on the caller's locked connection and touch only this table: no version event,
// no search index, no transaction of their own. A status must be "pending", "active",
// "complete" or "skipped" exactly (Other, "invalid phase status '{}': must be pending, active,
// complete, or skipped"), checked before anything is read or written. A missing phase is the
// not-found error "phase not found: {id}". The three list fields (deliverables, dependencies,
// path_globs) are JSON text stored as given; callers validate them. Deleting a phase lets the
// schema remove its tasks (with their reports) and its search row and clear the references
// other records hold to it.
// Lists are in phase order; phases sharing an order come by id. The keyset page takes the
// cursor "<phase_order>|<id>" (a bare "<phase_order>" selects orders strictly above it); a
// cursor whose order is not a signed 64-bit decimal is refused as invalid, never read as 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::db::phase {

// requires: main lock; main read for the reads.

struct Phase {
  std::string id;
  std::string project_id;
  std::string name;
  int64_t phase_order = 0;
  std::string status;  // "pending", "active", "complete" or "skipped"
  std::string description;
  std::string acceptance_criteria;
  std::string boundary;
  std::string deliverables;  // JSON text
  std::string dependencies;  // JSON text
  std::string created_at;
  std::string updated_at;
  std::string path_globs;  // JSON text

  bool operator==(const Phase&) const = default;
};

// The thirteen keys in field order; phase_order a number, the list fields as strings.
void to_json(nlohmann::ordered_json& out, const Phase& phase);
void to_json(nlohmann::json& out, const Phase& phase);
// The snapshot reader: twelve keys required (phase_order an integer, the others strings, none
// null); path_globs optional, "[]" when absent; other keys ignored. Serialization error
// otherwise ("missing field `{}`", or a type error naming the key).
Result<Phase> phase_from_json(const nlohmann::json& value);
// The same from JSON text, also refusing a record key given twice ("duplicate field `{}`").
Result<Phase> parse_phase(std::string_view text);

// Maps a row of the thirteen columns in field order.
Result<Phase> row_to_phase(const Statement& row);

// "[]", the default of every list field.
std::string default_json_array();

Status validate_phase_status(std::string_view status);

struct NewPhase {
  std::string project_id;
  std::string name;
  int64_t phase_order = 0;
  std::optional<std::string> status = std::nullopt;  // "pending" when absent
  std::optional<std::string> description = std::nullopt;
  std::optional<std::string> acceptance_criteria = std::nullopt;
  std::optional<std::string> boundary = std::nullopt;
  std::optional<std::string> deliverables = std::nullopt;  // "[]" when absent
  std::optional<std::string> dependencies = std::nullopt;  // "[]" when absent
};

// Each absent field keeps the stored value; a given empty text replaces it.
struct PhaseUpdate {
  std::optional<std::string> name = std::nullopt;
  std::optional<int64_t> phase_order = std::nullopt;
  std::optional<std::string> status = std::nullopt;
  std::optional<std::string> description = std::nullopt;
  std::optional<std::string> acceptance_criteria = std::nullopt;
  std::optional<std::string> boundary = std::nullopt;
  std::optional<std::string> deliverables = std::nullopt;
  std::optional<std::string> dependencies = std::nullopt;
  std::optional<std::string> path_globs = std::nullopt;
};

// A project id that names no project fails on the foreign key (Database). Returns the stored row.
Result<Phase> create_phase(Connection& conn, const NewPhase& phase);
Result<Phase> get_phase(Connection& conn, std::string_view id);
// Absent when the phase does not exist or belongs to another project.
Result<std::optional<Phase>> get_phase_scoped(Connection& conn, std::string_view project_id, std::string_view id);
// Every phase of the project, by phase order then id.
Result<std::vector<Phase>> list_phases(Connection& conn, std::string_view project_id);
// At most limit + 1 phases strictly beyond the cursor, by phase order then id.
Result<std::vector<Phase>> list_phases_paginated(Connection& conn, std::string_view project_id, uint32_t limit,
                                                 const std::optional<std::string>& after);
// "<phase_order>|<id>" of a phase, the cursor of the page it ends.
std::string page_cursor(const Phase& phase);
// Restamps updated_at even when nothing changes. Returns the stored row.
Result<Phase> update_phase(Connection& conn, std::string_view id, const PhaseUpdate& update);
Status delete_phase(Connection& conn, std::string_view id);

}  // namespace quorvane::db::phase
