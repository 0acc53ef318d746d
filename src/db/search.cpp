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
  return ranked(conn, text_match(match), page);
}

Result<std::vector<SearchResult>> search_scoped(Connection& conn, std::string_view project_id, std::string_view query,
                                                const SearchPage& page) {
  const std::string match = sanitize_fts_query(query);
  if (match.empty()) return std::vector<SearchResult>{};
  return ranked(conn, scoped_match(project_id, match), page);
}

}  // namespace quorvane::db::search
