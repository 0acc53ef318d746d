#include "db/search.h"

#include <fmt/format.h>

namespace quorvane::db::search {

namespace {
constexpr std::string_view kDeleteRow = "DELETE FROM specs_fts WHERE entity_type = ?1 AND entity_id = ?2";
}  // namespace

Status index_entity(Connection& conn, std::string_view entity_type, std::string_view entity_id,
                    std::string_view name, std::string_view content) {
  if (auto s = conn.execute(kDeleteRow, entity_type, entity_id); !s) return s;
  return conn.execute("INSERT INTO specs_fts(entity_type, entity_id, name, content) VALUES (?1, ?2, ?3, ?4)",
                      entity_type, entity_id, name, content);
}

Status remove_index(Connection& conn, std::string_view entity_type, std::string_view entity_id) {
  if (auto s = conn.execute(kDeleteRow, entity_type, entity_id); !s) return s;
  if (conn.changes() == 0) return fail_other(fmt::format("index entry not found: {}/{}", entity_type, entity_id));
  return {};
}

Status reindex_project(Connection& /*conn*/, const std::string& /*project_id*/) { return {}; }

}  // namespace quorvane::db::search
