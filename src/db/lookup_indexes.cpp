#include "db/lookup_indexes.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace quorvane::db::lookup_indexes {

namespace {

struct LookupIndex {
  std::string_view name;
  std::string_view table;
  std::array<std::string_view, 7> columns;  // empty ones unused
};

constexpr std::array<LookupIndex, 14> kLookupIndexes = {{
    {"idx_context_node_page", "context_node",
     {"project_id", "created_at", "id", "type", "scope_level", "scope_name", "active"}},
    // A node by its exact name in any scope, oldest first (an import's relationship endpoints):
    // without it the lookup walked the project's nodes in that order, and the endpoints an
    // import has just created come last.
    {"idx_context_node_name", "context_node", {"project_id", "name", "created_at", "id"}},
    {"idx_file_mapping_page", "file_mapping", {"project_id", "created_at", "id"}},
    {"idx_task_page", "task", {"phase_id", "created_at", "id"}},
    {"idx_hook_page", "hook", {"project_id", "created_at", "id"}},
    {"idx_decision_log_page", "decision_log", {"project_id", "created_at", "id"}},
    {"idx_project_page", "project", {"created_at", "id"}},
    {"idx_phase_page", "phase", {"project_id", "phase_order", "id"}},
    {"idx_file_mapping_node", "file_mapping", {"context_node_id"}},
    {"idx_change_event_matched_node", "change_event", {"matched_node_id"}},
    {"idx_change_event_matched_mapping", "change_event", {"matched_file_mapping_id"}},
    {"idx_edge_change_event_source", "edge_change_event", {"source_node_id"}},
    {"idx_edge_change_event_target", "edge_change_event", {"target_node_id"}},
    {"idx_edge_change_event_prior", "edge_change_event", {"prior_edge_id"}},
}};

// The search's name tier finds names by their lower-cased text (db/search.h); projects are few.
struct NameIndex {
  std::string_view name;
  std::string_view table;
};

constexpr std::array<NameIndex, 3> kNameIndexes = {{
    {"idx_phase_lower_name", "phase"},
    {"idx_task_lower_name", "task"},
    {"idx_context_node_lower_name", "context_node"},
}};

struct IndexedRecord {
  std::string_view table;
  std::string_view entity_type;
};

constexpr std::array<IndexedRecord, 4> kIndexedRecords = {{
    {"project", "project"},
    {"phase", "phase"},
    {"task", "task"},
    {"context_node", "context_node"},
}};

std::string trigger_name(const IndexedRecord& record) { return fmt::format("trg_{}_fts_delete", record.table); }

// The trigger as SQLite stores it (without IF NOT EXISTS), and how it is created.
std::string trigger_sql(const IndexedRecord& record, bool if_not_exists) {
  constexpr std::string_view kOneToken =
      "length(OLD.id) BETWEEN 1 AND 128 AND OLD.id NOT GLOB '*[^0-9A-Za-z]*'";
  return fmt::format(
      "CREATE TRIGGER {0}{1} BEFORE DELETE ON {2} BEGIN\n"
      "    DELETE FROM specs_fts WHERE specs_fts MATCH ('entity_id : \"' || replace(OLD.id, '\"', '\"\"') || '\"')\n"
      "        AND entity_type = '{3}' AND entity_id = OLD.id AND {4};\n"
      "    DELETE FROM specs_fts WHERE entity_type = '{3}' AND entity_id = OLD.id AND NOT ({4});\n"
      "END",
      if_not_exists ? "IF NOT EXISTS " : "", trigger_name(record), record.table, record.entity_type, kOneToken);
}

}  // namespace

Status ensure_lookup_indexes(Connection& conn) {
  // An index whose table lacks one of its columns (a shape older than every release that
  // reaches this step, or a table another step has yet to extend) waits for a later opening.
  std::string sql;
  for (const auto& index : kLookupIndexes) {
    std::string columns;
    bool complete = true;
    for (std::string_view column : index.columns) {
      if (column.empty()) break;
      auto present = conn.query_exists("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2", index.table, column);
      if (!present) return fail(present.error());
      if (!*present) {
        complete = false;
        break;
      }
      if (!columns.empty()) columns += ", ";
      columns += column;
    }
    if (complete) sql += fmt::format("CREATE INDEX IF NOT EXISTS {} ON {}({});\n", index.name, index.table, columns);
  }
  for (const auto& index : kNameIndexes) {
    auto present = conn.query_exists("SELECT 1 FROM pragma_table_info(?1) WHERE name = 'name'", index.table);
    if (!present) return fail(present.error());
    if (*present) sql += fmt::format("CREATE INDEX IF NOT EXISTS {} ON {}(lower(name));\n", index.name, index.table);
  }
  return exec_atomically(conn, sql);
}

std::string fts_delete_triggers_sql() {
  std::string sql;
  for (const auto& record : kIndexedRecords) sql += trigger_sql(record, true) + ";\n";
  return sql;
}

Status ensure_fts_delete_triggers(Connection& conn) {
  std::string replace;
  for (const auto& record : kIndexedRecords) {
    auto stored = conn.query_optional_text("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?1",
                                           trigger_name(record));
    if (!stored) return fail(stored.error());
    if (*stored == trigger_sql(record, false)) continue;
    replace += fmt::format("DROP TRIGGER IF EXISTS {};\n{};\n", trigger_name(record), trigger_sql(record, false));
  }
  if (replace.empty()) return {};
  return exec_atomically(conn, replace);
}

}  // namespace quorvane::db::lookup_indexes
