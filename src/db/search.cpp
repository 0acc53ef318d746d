#include "db/search.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>

#include "db/search_rows.h"
#include "text/unicode_text.h"

namespace quorvane::db::search {

namespace {

Result<std::vector<SearchResult>> collect(Statement& stmt) {
  std::vector<SearchResult> results;
  while (true) {
    auto more = stmt.step();
    if (!more) return fail(more.error());
    if (!*more) return results;
    auto result = row_to_result(stmt);
    if (!result) return fail(result.error());
    results.push_back(std::move(*result));
  }
}

Result<std::vector<SearchResult>> ranked(Connection& conn, const std::string& match, const SearchPage& page) {
  auto stmt = conn.prepare(kRankedSql);
  if (!stmt) return fail(stmt.error());
  if (auto s = stmt->bind_all(match, kSearchLimit, page.entity_type, std::max<int64_t>(page.offset, 0),
                              std::max<int64_t>(page.candidates, 0));
      !s) {
    return fail(s.error());
  }
  return collect(*stmt);
}

// ---- the name tier ----

// SQLite's lower() (without ICU) folds ASCII letters only; the tier compares names as it does,
// so the indexes on lower(name) find exactly what this text matches.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The names that start with `low`, lower-cased, sort from `low` (the exact name) up to below
// `high`: `low` followed by the highest code point.
struct NameRange {
  std::string low;
  std::string high;
  bool holds(std::string_view lowered) const { return lowered >= low && lowered < high; }
};

std::optional<NameRange> name_range(std::string_view query) {
  auto trimmed = text::unicode_text::trim(query);
  if (trimmed.empty()) return std::nullopt;
  NameRange range{ascii_lower(trimmed), {}};
  range.high = range.low + "\xF4\x8F\xBF\xBF";
  return range;
}

// The records of the four indexed types whose lower-cased name lies in [?1, ?2), of the project
// ?3 (every project when NULL) and the type ?4 (every type when NULL), as (type, id, name, lname).
constexpr const char* kNameArmsSql =
    "SELECT 'project' AS type, id, name, lower(name) AS lname FROM project "
    "WHERE lower(name) >= ?1 AND lower(name) < ?2 AND (?3 IS NULL OR id = ?3) AND (?4 IS NULL OR ?4 = 'project') "
    "UNION ALL SELECT 'phase', id, name, lower(name) FROM phase "
    "WHERE lower(name) >= ?1 AND lower(name) < ?2 AND (?3 IS NULL OR project_id = ?3) AND (?4 IS NULL OR ?4 = 'phase') "
    "UNION ALL SELECT 'task', id, name, lower(name) FROM task "
    "WHERE lower(name) >= ?1 AND lower(name) < ?2 "
    "AND (?3 IS NULL OR phase_id IN (SELECT id FROM phase WHERE project_id = ?3)) AND (?4 IS NULL OR ?4 = 'task') "
    "UNION ALL SELECT 'context_node', id, name, lower(name) FROM context_node "
    "WHERE lower(name) >= ?1 AND lower(name) < ?2 AND (?3 IS NULL OR project_id = ?3) "
    "AND (?4 IS NULL OR ?4 = 'context_node')";

// One record's lower-cased name when it belongs to the project ?2 (any when NULL).
std::optional<std::string_view> record_name_sql(std::string_view type) {
  if (type == "project") return "SELECT lower(name) FROM project WHERE id = ?1 AND (?2 IS NULL OR id = ?2)";
  if (type == "phase") return "SELECT lower(name) FROM phase WHERE id = ?1 AND (?2 IS NULL OR project_id = ?2)";
  if (type == "task") {
    return "SELECT lower(name) FROM task WHERE id = ?1 "
           "AND (?2 IS NULL OR phase_id IN (SELECT id FROM phase WHERE project_id = ?2))";
  }
  if (type == "context_node") {
    return "SELECT lower(name) FROM context_node WHERE id = ?1 AND (?2 IS NULL OR project_id = ?2)";
  }
  return std::nullopt;
}

struct NameHit {
  std::string type;
  std::string id;
  std::string name;
};

Result<int64_t> count_name_hits(Connection& conn, const NameRange& range, const std::optional<std::string>& scope,
                                const SearchPage& page) {
  auto n = conn.query_int64(fmt::format("SELECT COUNT(*) FROM ({})", kNameArmsSql), range.low, range.high, scope,
                            page.entity_type);
  if (!n) return fail(n.error());
  return *n;
}

// The name tier's hits [offset, offset + limit): the exact names first, then the longer ones in
// the order of their lower-cased names; ties by type, then id.
Result<std::vector<NameHit>> name_hits(Connection& conn, const NameRange& range, const std::optional<std::string>& scope,
                                       const SearchPage& page, int64_t offset, int64_t limit) {
  auto stmt = conn.prepare(
      fmt::format("SELECT type, id, name FROM ({}) ORDER BY lname, type, id LIMIT ?5 OFFSET ?6", kNameArmsSql));
  if (!stmt) return fail(stmt.error());
  if (auto s = stmt->bind_all(range.low, range.high, scope, page.entity_type, limit, offset); !s) return fail(s.error());
  std::vector<NameHit> hits;
  while (true) {
    auto more = stmt->step();
    if (!more) return fail(more.error());
    if (!*more) return hits;
    NameHit hit;
    if (auto s = take(stmt->text(0), hit.type); !s) return fail(s.error());
    if (auto s = take(stmt->text(1), hit.id); !s) return fail(s.error());
    if (auto s = take(stmt->text(2), hit.name); !s) return fail(s.error());
    hits.push_back(std::move(hit));
  }
}

// Whether an index row stands for a record of the name tier (so the ranked rows leave it out).
Result<bool> is_name_hit(Connection& conn, std::string_view type, std::string_view id, const NameRange& range,
                         const std::optional<std::string>& scope) {
  auto sql = record_name_sql(type);
  if (!sql) return false;
  auto lowered = conn.query_optional_text(*sql, id, scope);
  if (!lowered) return fail(lowered.error());
  return *lowered && range.holds(**lowered);
}

// A name hit as the index holds it: its row found by its id (with the user's words in the
// expression, so the snippet is cut around them where the content has them). A record the index
// does not hold yet, or whose id the tokenizer does not keep whole, answers its name alone.
Result<SearchResult> name_hit_result(Connection& conn, const NameHit& hit, const std::string& match) {
  SearchResult result{hit.type, hit.id, hit.name, ""};
  if (!is_single_token(hit.id)) return result;
  const std::string by_id = fmt::format("entity_id : \"{}\"", hit.id);
  auto stmt = conn.prepare(
      "SELECT entity_type, entity_id, name, snippet(specs_fts, 3, '', '', '\u2026', 64) FROM specs_fts "
      "WHERE specs_fts MATCH ?1 AND entity_type = ?2 AND entity_id = ?3");
  if (!stmt) return fail(stmt.error());
  if (auto s = stmt->bind_all(fmt::format("{} AND (({}) OR {})", by_id, match, by_id), hit.type, hit.id); !s) {
    return fail(s.error());
  }
  auto found = stmt->step();
  if (!found) return fail(found.error());
  if (!*found) return result;
  return row_to_result(*stmt);
}

// The ranked rows past the name tier: the candidates in bm25 order, every row of a name hit left
// out, `skip` rows passed over, then at most `limit` of them, each cut as kRankedSql cuts it.
Result<std::vector<SearchResult>> ranked_without_names(Connection& conn, const std::string& match,
                                                       const SearchPage& page, const NameRange& range,
                                                       const std::optional<std::string>& scope, int64_t skip,
                                                       int64_t limit) {
  auto order = conn.prepare(
      "WITH candidates AS MATERIALIZED ("
      "SELECT rowid AS id, bm25(specs_fts, 1.0, 1.0, 1.0, 1.0, 0.0) AS score, "
      "CASE WHEN ?3 IS NULL THEN NULL ELSE entity_type END AS type "
      "FROM specs_fts WHERE specs_fts MATCH ?1 ORDER BY rowid DESC LIMIT ?2) "
      "SELECT id FROM candidates WHERE ?3 IS NULL OR type = ?3 ORDER BY score, id");
  if (!order) return fail(order.error());
  if (auto s = order->bind_all(match, std::max<int64_t>(page.candidates, 0), page.entity_type); !s) {
    return fail(s.error());
  }
  std::vector<int64_t> kept;
  while (static_cast<int64_t>(kept.size()) < limit) {
    auto more = order->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    auto rowid = order->int64(0);
    if (!rowid) return fail(rowid.error());
    auto entity = conn.prepare("SELECT entity_type, entity_id FROM specs_fts WHERE rowid = ?1");
    if (!entity) return fail(entity.error());
    if (auto s = entity->bind_all(*rowid); !s) return fail(s.error());
    auto found = entity->step();
    if (!found) return fail(found.error());
    if (*found) {
      auto type = column_view(*entity, 0);
      auto id = column_view(*entity, 1);
      if (type && id) {
        auto named = is_name_hit(conn, *type, *id, range, scope);
        if (!named) return fail(named.error());
        if (*named) continue;
      }
    }
    if (skip > 0) {
      --skip;
      continue;
    }
    kept.push_back(*rowid);
  }
  std::vector<SearchResult> results;
  for (int64_t rowid : kept) {
    auto stmt = conn.prepare(
        "SELECT entity_type, entity_id, name, snippet(specs_fts, 3, '', '', '\u2026', 64) FROM specs_fts "
        "WHERE rowid = ?1 AND specs_fts MATCH ?2");
    if (!stmt) return fail(stmt.error());
    if (auto s = stmt->bind_all(rowid, match); !s) return fail(s.error());
    auto found = stmt->step();
    if (!found) return fail(found.error());
    if (!*found) continue;
    auto result = row_to_result(*stmt);
    if (!result) return fail(result.error());
    results.push_back(std::move(*result));
  }
  return results;
}

// The name tier first, then the ranked rows. Without any name hit this is kRankedSql alone.
Result<std::vector<SearchResult>> answer(Connection& conn, std::string_view query, const std::string& match,
                                         const SearchPage& page, const std::optional<std::string>& scope) {
  auto range = name_range(query);
  if (!range) return ranked(conn, match, page);
  auto named = count_name_hits(conn, *range, scope, page);
  if (!named) return fail(named.error());
  if (*named == 0) return ranked(conn, match, page);

  const int64_t offset = std::max<int64_t>(page.offset, 0);
  std::vector<SearchResult> results;
  if (offset < *named) {
    auto hits = name_hits(conn, *range, scope, page, offset, kSearchLimit);
    if (!hits) return fail(hits.error());
    for (const auto& hit : *hits) {
      auto result = name_hit_result(conn, hit, match);
      if (!result) return fail(result.error());
      results.push_back(std::move(*result));
    }
  }
  const int64_t wanted = kSearchLimit - static_cast<int64_t>(results.size());
  if (wanted <= 0) return results;
  auto rest = ranked_without_names(conn, match, page, *range, scope, std::max<int64_t>(offset - *named, 0), wanted);
  if (!rest) return fail(rest.error());
  for (auto& result : *rest) results.push_back(std::move(result));
  return results;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const SearchResult& result) {
  out = nlohmann::ordered_json{{"entity_type", result.entity_type},
                               {"entity_id", result.entity_id},
                               {"name", result.name},
                               {"content", result.content}};
}

std::string project_content(const project::Project& project) {
  return fmt::format("{} {} {} {} {}", project.description, project.goal_statement, project.tech_stack,
                     project.constraints, project.non_goals);
}

std::string project_key(std::string_view project_id) {
  std::string key = "p";
  for (unsigned char c : project_id) key += fmt::format("{:02x}", c);
  key += '0';
  return key;
}

std::string project_key_sql(std::string_view project_id_expr) {
  return fmt::format("CASE WHEN ({0}) IS NULL THEN NULL ELSE 'p' || lower(hex({0})) || '0' END", project_id_expr);
}

std::string row_project_id_sql() {
  return "CASE entity_type WHEN 'project' THEN entity_id "
         "WHEN 'phase' THEN (SELECT project_id FROM phase WHERE phase.id = specs_fts.entity_id) "
         "WHEN 'task' THEN (SELECT p.project_id FROM task t JOIN phase p ON p.id = t.phase_id "
         "WHERE t.id = specs_fts.entity_id) "
         "WHEN 'context_node' THEN (SELECT project_id FROM context_node WHERE context_node.id = specs_fts.entity_id) "
         "END";
}

Status index_entity(Connection& conn, std::string_view entity_type, std::string_view entity_id,
                    std::string_view name, std::string_view content) {
  auto project_id = owning_project(conn, entity_type, entity_id);
  if (!project_id) return fail(project_id.error());
  Writer writer(conn);
  return writer.write(entity_type, entity_id, name, content, key_of(*project_id));
}

Status index_entity(Connection& conn, std::string_view entity_type, std::string_view entity_id) {
  const Source* source = find_source(entity_type);
  if (!source) return fail(QuorvaneError::invalid(fmt::format("invalid entity type for the search index: {}", entity_type)));
  auto stmt = conn.prepare(fmt::format("{} WHERE id = ?1", source->select));
  if (!stmt) return fail(stmt.error());
  if (auto s = stmt->bind_all(entity_id); !s) return s;
  auto found = stmt->step();
  if (!found) return fail(found.error());
  if (!*found) return fail(QuorvaneError::not_found(fmt::format("{} not found: {}", source->table, entity_id)));
  auto row = read_row(*stmt);
  if (!row) return fail(row.error());
  Writer writer(conn);
  return writer.write(source->type, row->id, row->name, row->content, key_of(row->project_id));
}

Status index_project_entity(Connection& conn, const project::Project& project) {
  return index_entity(conn, "project", project.id, project.name, project_content(project));
}

Status remove_index(Connection& conn, std::string_view entity_type, std::string_view entity_id) {
  Writer writer(conn);
  auto erased = writer.erase(entity_type, entity_id);
  if (!erased) return fail(erased.error());
  if (*erased == 0) return fail(QuorvaneError::not_found(fmt::format("index entry not found: {}/{}", entity_type, entity_id)));
  return {};
}

std::string sanitize_fts_query(std::string_view text) {
  std::string out;
  std::string piece;
  auto flush = [&] {
    if (piece.empty()) return;
    if (!out.empty()) out += " OR ";
    out += '"';
    out += piece;
    out += '"';
    piece.clear();
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    utf8proc_int32_t code_point = -1;
    auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                                   static_cast<utf8proc_ssize_t>(text.size() - pos), &code_point);
    if (length <= 0) {
      // A byte that is not UTF-8 is kept as text; the tokenizer treats it as a separator.
      piece.push_back(text[pos]);
      ++pos;
      continue;
    }
    const std::string_view character = text.substr(pos, static_cast<std::size_t>(length));
    pos += static_cast<std::size_t>(length);
    if (text::unicode_text::is_white_space(static_cast<char32_t>(code_point))) {
      flush();
    } else if (code_point == '"') {
      piece += "\"\"";
    } else if (code_point == 0) {
      // The query parser ends a string at a NUL byte and reports it unterminated; to the
      // tokenizer a NUL and a space are both separators, so the phrase means the same.
      piece.push_back(' ');
    } else {
      piece += character;
    }
  }
  flush();
  return out;
}

// The user's words search the four text columns; the project key column is only ever named
// by the scope filter.
std::string text_match(std::string_view sanitized) {
  return fmt::format("{{entity_type entity_id name content}} : ({})", sanitized);
}

std::string scoped_match(std::string_view project_id, std::string_view sanitized) {
  return fmt::format("{} AND {}", key_match(project_id), text_match(sanitized));
}

Result<SearchResult> row_to_result(const Statement& row) {
  SearchResult result;
  if (auto s = take(row.text(0), result.entity_type); !s) return fail(s.error());
  if (auto s = take(row.text(1), result.entity_id); !s) return fail(s.error());
  if (auto s = take(row.text(2), result.name); !s) return fail(s.error());
  if (auto s = take(row.text(3), result.content); !s) return fail(s.error());
  return result;
}

Result<std::vector<SearchResult>> search(Connection& conn, std::string_view query, const SearchPage& page) {
  const std::string match = sanitize_fts_query(query);
  if (match.empty()) return std::vector<SearchResult>{};
  return answer(conn, query, text_match(match), page, std::nullopt);
}

Result<std::vector<SearchResult>> search_scoped(Connection& conn, std::string_view project_id, std::string_view query,
                                                const SearchPage& page) {
  const std::string match = sanitize_fts_query(query);
  if (match.empty()) return std::vector<SearchResult>{};
  return answer(conn, query, scoped_match(project_id, match), page, std::string(project_id));
}

}  // namespace quorvane::db::search
