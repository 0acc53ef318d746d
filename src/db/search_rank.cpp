#include "db/search_rank.h"

#include "db/search.h"

namespace quorvane::db::search_rank {

Result<std::vector<std::pair<std::string, double>>> rank_context_nodes(Connection& conn, std::string_view project_id,
                                                                        std::string_view fts_query) {
  std::vector<std::pair<std::string, double>> ranked;
  if (fts_query.empty()) return ranked;
  // The project's key narrows the matches inside the index; the record check keeps its active
  // nodes. The key column weighs nothing in the score.
  auto stmt = conn.prepare(
      "SELECT specs_fts.entity_id, -rank FROM specs_fts "
      "WHERE specs_fts MATCH ?1 AND rank MATCH 'bm25(1.0, 1.0, 1.0, 1.0, 0.0)' "
      "AND specs_fts.entity_type = 'context_node' "
      "AND EXISTS (SELECT 1 FROM context_node cn WHERE cn.id = specs_fts.entity_id "
      "AND cn.project_id = ?2 AND cn.active = 1) "
      "ORDER BY rank");
  if (!stmt) return fail(stmt.error());
  if (auto s = stmt->bind_all(search::scoped_match(project_id, fts_query), project_id); !s) return fail(s.error());
  while (true) {
    auto more = stmt->step();
    if (!more) return fail(more.error());
    if (!*more) return ranked;
    auto id = stmt->text(0);
    if (!id) return fail(id.error());
    auto score = stmt->real(1);
    if (!score) return fail(score.error());
    ranked.emplace_back(std::move(*id), *score);
  }
}

}  // namespace quorvane::db::search_rank
