/*
 * Maintains word pairs that tie a synonym to a canonical term, either for one project or, when
 * project_id is null, shared between projects. Entries are created, changed, listed and deleted
 * through SQL, with a clash on a unique pair reported as a conflict. Words are expanded in two
 * ways: expand_token asks the database for one token, while Vocabulary loads a project's active
 * rows once and answers from memory. Both must return the same words in the same order, so a
 * change to the filter or ordering of one has to be made in the other.
 */
#include "db/taxonomy.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "db/util.h"

namespace quorvane::db::taxonomy {

namespace {

// row_to_taxonomy_entry reads these columns by number, so both have to change together.
constexpr std::string_view kSelect =
    "SELECT id, project_id, canonical, synonym, domain, source, active, created_at FROM taxonomy_entry";

template <typename... Args>
Result<std::vector<TaxonomyEntry>> read_all(Connection& conn, std::string_view tail, const Args&... args) {
  // The tail follows the table name directly and therefore starts with a space.
  return read_rows(conn, std::string(kSelect) + std::string(tail), row_to_taxonomy_entry, args...);
}

// The error text in create_taxonomy_entry lists these same three names and has to follow any
// change here.
bool is_known_source(std::string_view source) { return source == "system" || source == "user" || source == "inferred"; }

// A pair that its scope already holds is the client's conflict, not a fault of the server.
QuorvaneError write_error(const QuorvaneError& error, std::string_view canonical, std::string_view synonym) {
  // Only the extended code for a unique constraint is translated, so "car" with "auto" held twice
  // gives a conflict naming car/auto. Other failures, a foreign key among them, pass through
  // unchanged.
  if (error.kind() == ErrorKind::Database && error.sqlite_code() == SQLITE_CONSTRAINT_UNIQUE) {
    return QuorvaneError::conflict(fmt::format("taxonomy entry already exists: {}/{}", canonical, synonym));
  }
  return error;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const TaxonomyEntry& entry) {
  out = nlohmann::ordered_json::object();
  out["id"] = entry.id;
  // Null is written out for a shared entry instead of leaving the key away. Both branches are
  // wrapped so that the conditional has one type.
  out["project_id"] = entry.project_id ? nlohmann::ordered_json(*entry.project_id) : nlohmann::ordered_json(nullptr);
  out["canonical"] = entry.canonical;
  out["synonym"] = entry.synonym;
  out["domain"] = entry.domain ? nlohmann::ordered_json(*entry.domain) : nlohmann::ordered_json(nullptr);
  out["source"] = entry.source;
  out["active"] = entry.active;
  out["created_at"] = entry.created_at;
}

Result<TaxonomyEntry> row_to_taxonomy_entry(const Statement& row) {
  TaxonomyEntry entry;
  if (auto s = take(row.text(0), entry.id); !s) return fail(s.error());
  if (auto s = take(row.optional_text(1), entry.project_id); !s) return fail(s.error());
  if (auto s = take(row.text(2), entry.canonical); !s) return fail(s.error());
  if (auto s = take(row.text(3), entry.synonym); !s) return fail(s.error());
  if (auto s = take(row.optional_text(4), entry.domain); !s) return fail(s.error());
  if (auto s = take(row.text(5), entry.source); !s) return fail(s.error());
  if (auto s = take(row.boolean(6), entry.active); !s) return fail(s.error());
  if (auto s = take(row.text(7), entry.created_at); !s) return fail(s.error());
  return entry;
}

Result<std::vector<TaxonomyEntry>> list_taxonomy(Connection& conn, const std::optional<std::string>& project_id,
                                                 const std::optional<std::string>& domain) {
  // Without a project only the shared rows are listed, not the rows of every project. With a
  // project, its own rows and the shared ones are merged and sorted together by word.
  if (!project_id && !domain) return read_all(conn, " WHERE project_id IS NULL ORDER BY canonical, synonym");
  if (!project_id) return read_all(conn, " WHERE project_id IS NULL AND domain = ?1 ORDER BY canonical, synonym", *domain);
  if (!domain) {
    return read_all(conn, " WHERE (project_id = ?1 OR project_id IS NULL) ORDER BY canonical, synonym", *project_id);
  }
  // The parentheses matter: AND binds tighter than OR, so without them the domain would filter
  // only the shared rows and every row of the project would come through.
  return read_all(conn, " WHERE (project_id = ?1 OR project_id IS NULL) AND domain = ?2 ORDER BY canonical, synonym",
                  *project_id, *domain);
}

Result<std::optional<TaxonomyEntry>> get_taxonomy_entry(Connection& conn, std::string_view id) {
  auto rows = read_all(conn, " WHERE id = ?1", id);
  if (!rows) return fail(rows.error());
  // A missing entry is a success with an empty value, which lets each caller word its own error.
  if (rows->empty()) return std::optional<TaxonomyEntry>{};
  return std::optional<TaxonomyEntry>(std::move(rows->front()));
}

Result<TaxonomyEntry> create_taxonomy_entry(Connection& conn, const std::optional<std::string>& project_id,
                                            std::string_view canonical, std::string_view synonym,
                                            const std::optional<std::string>& domain,
                                            const std::optional<std::string>& source) {
  const std::string chosen = source.value_or("user");
  if (!is_known_source(chosen)) {
    return fail(QuorvaneError::invalid(fmt::format("invalid source '{}': must be system, user, or inferred", chosen)));
  }
  // Looking the project up first reports an unknown one as not found, before an id is generated or
  // a row is written. A shared entry has no project to check.
  if (project_id) {
    auto exists = conn.query_exists("SELECT 1 FROM project WHERE id = ?1", *project_id);
    if (!exists) return fail(exists.error());
    if (!*exists) return fail(QuorvaneError::not_found(fmt::format("project not found: {}", *project_id)));
  }
  auto id = util::generate_id(conn);
  if (!id) return fail(id.error());
  if (auto s = conn.execute(
          "INSERT INTO taxonomy_entry (id, project_id, canonical, synonym, domain, source) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
          *id, project_id, canonical, synonym, domain, chosen);
      !s) {
    return fail(write_error(s.error(), canonical, synonym));
  }
  // Returns the row as stored, including active and created_at, which the insert leaves out. The
  // result has two layers to test: whether the read failed, and whether it found a row.
  auto stored = get_taxonomy_entry(conn, *id);
  if (!stored) return fail(stored.error());
  if (!*stored) return fail(QuorvaneError::not_found(fmt::format("taxonomy_entry not found after insert: {}", *id)));
  return std::move(**stored);
}

Result<TaxonomyEntry> update_taxonomy_entry(Connection& conn, std::string_view id,
                                            const std::optional<std::string>& canonical,
                                            const std::optional<std::string>& synonym,
                                            const std::optional<std::string>& domain, std::optional<bool> active) {
  auto current = get_taxonomy_entry(conn, id);
  if (!current) return fail(current.error());
  if (!*current) return fail(QuorvaneError::not_found(fmt::format("taxonomy_entry not found: {}", id)));
  const TaxonomyEntry& old = **current;
  // An absent argument keeps the stored value, so passing only a synonym leaves canonical, domain
  // and active as they were. Since an absent domain also means keep, a domain can be replaced here
  // but not set back to null. project_id and source are not touched.
  const std::string new_canonical = canonical.value_or(old.canonical);
  const std::string new_synonym = synonym.value_or(old.synonym);
  const std::optional<std::string> new_domain = domain ? domain : old.domain;
  const bool new_active = active.value_or(old.active);
  if (auto s = conn.execute("UPDATE taxonomy_entry SET canonical = ?1, synonym = ?2, domain = ?3, active = ?4 WHERE id = ?5",
                            new_canonical, new_synonym, new_domain, new_active, id);
      !s) {
    // The error names the new pair, since that is the one that collided with another row.
    return fail(write_error(s.error(), new_canonical, new_synonym));
  }
  auto stored = get_taxonomy_entry(conn, id);
  if (!stored) return fail(stored.error());
  if (!*stored) return fail(QuorvaneError::not_found(fmt::format("taxonomy_entry not found after update: {}", id)));
  return std::move(**stored);
}

Status delete_taxonomy_entry(Connection& conn, std::string_view id) {
  if (auto s = conn.execute("DELETE FROM taxonomy_entry WHERE id = ?1", id); !s) return s;
  // Must directly follow the DELETE, because the count describes the latest write; zero means no
  // entry had this id.
  if (conn.changes() == 0) return fail(QuorvaneError::not_found(fmt::format("taxonomy_entry not found: {}", id)));
  return {};
}

// Joins the table to itself: te1 finds the concepts that carry the token as a synonym, te2
// collects every visible word of those concepts. With the rows car/car, car/auto and car/vehicle,
// the token "auto" gives car, auto and vehicle, so the token itself is among the results. A token
// that no active row carries gives an empty list.
Result<std::vector<std::string>> expand_token(Connection& conn, std::string_view token, std::string_view project_id) {
  // The project's words first; within each group, in the order the rows were written (a
  // concept's canonical term before its synonyms). A word that both scopes carry counts as the
  // project's.
  auto stmt = conn.prepare(R"sql(SELECT te2.synonym,
       MIN(CASE WHEN te2.project_id = ?2 THEN 0 ELSE 1 END) AS scope_group,
       MIN(te2.rowid) AS first_written
FROM taxonomy_entry te1
JOIN taxonomy_entry te2 ON te1.canonical = te2.canonical
WHERE te1.synonym = ?1 AND te1.active = 1 AND (te1.project_id IS NULL OR te1.project_id = ?2)
  AND te2.active = 1 AND (te2.project_id IS NULL OR te2.project_id = ?2)
GROUP BY te2.synonym
ORDER BY scope_group, first_written)sql");
  if (!stmt) return fail(stmt.error());
  if (auto s = stmt->bind_all(token, project_id); !s) return fail(s.error());
  std::vector<std::string> words;
  while (true) {
    auto more = stmt->step();
    if (!more) return fail(more.error());
    // Running out of rows is the only successful way out of the loop; a failed step or read
    // discards the words gathered so far.
    if (!*more) return words;
    auto word = stmt->text(0);
    if (!word) return fail(word.error());
    words.push_back(std::move(*word));
  }
}

// Loads the rows that expand_token would consider for this project, using the same active and
// scope conditions. The result is a snapshot: later changes to the table do not show until it is
// read again.
Result<Vocabulary> Vocabulary::read(Connection& conn, std::string_view project_id) {
  // No ORDER BY is needed, because expand sorts its own result by scope group and rowid. That is
  // why both are fetched here.
  auto stmt = conn.prepare(
      "SELECT rowid, canonical, synonym, CASE WHEN project_id = ?1 THEN 0 ELSE 1 END FROM taxonomy_entry "
      "WHERE active = 1 AND (project_id IS NULL OR project_id = ?1)");
  if (!stmt) return fail(stmt.error());
  if (auto s = stmt->bind_all(project_id); !s) return fail(s.error());
  Vocabulary vocabulary;
  while (true) {
    auto more = stmt->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    Row row;
    std::string canonical;
    int64_t group = 1;
    if (auto s = take(stmt->int64(0), row.rowid); !s) return fail(s.error());
    if (auto s = take(stmt->text(1), canonical); !s) return fail(s.error());
    if (auto s = take(stmt->text(2), row.synonym); !s) return fail(s.error());
    if (auto s = take(stmt->int64(3), group); !s) return fail(s.error());
    row.scope_group = group == 0 ? 0 : 1;
    auto& carried = vocabulary.canonicals_of_[row.synonym];
    // The project and the shared scope may both hold the same pair. Listing the canonical term
    // once per synonym keeps expand from walking the same concept twice.
    if (std::find(carried.begin(), carried.end(), canonical) == carried.end()) carried.push_back(canonical);
    // The current size is the index the row is about to get, so this has to come before the push
    // into rows_. It also has to follow the line above, because canonical is moved from here.
    vocabulary.by_canonical_[std::move(canonical)].push_back(vocabulary.rows_.size());
    vocabulary.rows_.push_back(std::move(row));
  }
  return vocabulary;
}

// Repeats the self-join of expand_token in memory: from the token to its canonical terms, then to
// the rows of each term. An unknown token gives an empty list.
std::vector<std::string> Vocabulary::expand(std::string_view token) const {
  const auto carried = canonicals_of_.find(std::string(token));
  if (carried == canonicals_of_.end()) return {};
  // Per word: the lowest scope group and the earliest row, as expand_token groups them.
  std::unordered_map<std::string_view, std::pair<int, int64_t>> best;
  for (const auto& canonical : carried->second) {
    // The lookup finds its key because read enters each canonical term in both maps.
    for (std::size_t position : by_canonical_.at(canonical)) {
      const Row& row = rows_[position];
      // A word met again keeps the smaller group and the smaller rowid, each taken separately as
      // the two MIN calls in SQL do. A word in shared row 4 and project row 9 ends as (0, 4), a
      // pair that no single row holds.
      auto [at, fresh] = best.try_emplace(row.synonym, row.scope_group, row.rowid);
      if (!fresh) {
        at->second.first = std::min(at->second.first, row.scope_group);
        at->second.second = std::min(at->second.second, row.rowid);
      }
    }
  }
  std::vector<std::tuple<int, int64_t, std::string_view>> ordered;
  ordered.reserve(best.size());
  // The hash map has no useful order, so the entries are copied out and sorted by group, then
  // rowid. A row holds one synonym, so two words never share a rowid and the word itself never
  // decides.
  for (const auto& [word, key] : best) ordered.emplace_back(key.first, key.second, word);
  std::sort(ordered.begin(), ordered.end());
  std::vector<std::string> words;
  words.reserve(ordered.size());
  for (const auto& item : ordered) words.emplace_back(std::get<2>(item));
  return words;
}

// Rows without a domain are skipped before the ordering applies. If the project's row for a token
// has none but a shared row says "finance", the answer is "finance"; if both have one, the
// project's wins.
Result<std::optional<std::string>> lookup_domain_for_token(Connection& conn, std::string_view token,
                                                           std::string_view project_id) {
  // Among rows of the same scope, the earliest written decides.
  return conn.query_optional_text(
      "SELECT domain FROM taxonomy_entry WHERE synonym = ?1 AND active = 1 AND domain IS NOT NULL "
      "AND (project_id IS NULL OR project_id = ?2) "
      "ORDER BY CASE WHEN project_id = ?2 THEN 0 ELSE 1 END, rowid LIMIT 1",
      token, project_id);
}

}  // namespace quorvane::db::taxonomy
