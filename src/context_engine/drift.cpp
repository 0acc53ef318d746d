#include "context_engine/drift.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <sqlite3.h>

#include "context_engine/mapping_matcher.h"
#include "db/context_graph_version.h"
#include "db/savepoint.h"
#include "text/unicode_text.h"

namespace quorvane::context_engine::drift {

namespace {

// The seeds are the project's nodes scoped S (any level; the level list only lets the scope
// index serve the lookup) and its domain nodes scoped S's domain; the answer is the scope of
// every node of the project one "depends_on" edge away from a seed, in either direction. The
// joins run from the few seeds outwards (CROSS JOIN fixes that order), never from the
// project's every node.
constexpr std::string_view kConnectedScopesSql = R"sql(WITH seeds(id) AS (
    SELECT id FROM context_node
    WHERE project_id = ?1 AND scope_level IN ('project', 'domain', 'feature') AND scope_name = ?2
    UNION
    SELECT id FROM context_node WHERE project_id = ?1 AND scope_level = 'domain' AND scope_name = ?3)
SELECT cn.scope_name FROM seeds s CROSS JOIN context_edge e ON e.source_node_id = s.id
CROSS JOIN context_node cn ON cn.id = e.target_node_id
WHERE e.relationship = 'depends_on' AND cn.project_id = ?1
UNION
SELECT cn.scope_name FROM seeds s CROSS JOIN context_edge e ON e.target_node_id = s.id
CROSS JOIN context_node cn ON cn.id = e.source_node_id
WHERE e.relationship = 'depends_on' AND cn.project_id = ?1)sql";

bool settles_low(const GoverningScope& node, std::string_view declared_scope) {
  return node.scope_level == "project" || node.scope_name == declared_scope ||
         derive_domain(node.scope_name) == declared_scope;
}

}  // namespace

std::string_view to_string(DriftLevel level) {
  switch (level) {
    case DriftLevel::Low:
      return "low";
    case DriftLevel::Medium:
      return "medium";
    case DriftLevel::High:
      return "high";
  }
  return "high";
}

std::string derive_domain(std::string_view scope_name) { return std::string(scope_name.substr(0, scope_name.find('-'))); }

Result<std::set<std::string>> collect_connected_scopes(db::Connection& conn, std::string_view project_id,
                                                       std::string_view declared_scope) {
  auto names = db::read_rows(
      conn, kConnectedScopesSql, [](db::Statement& row) { return row.text(0); }, project_id, declared_scope,
      derive_domain(declared_scope));
  if (!names) return fail(names.error());
  return std::set<std::string>(std::make_move_iterator(names->begin()), std::make_move_iterator(names->end()));
}

Result<DriftReads> read_drift(db::Connection& conn, std::string_view project_id, std::string_view declared_scope,
                              std::string_view file_path) {
  auto governing = mapping_matcher::governing_nodes(conn, project_id, file_path);
  if (!governing) return fail(governing.error());
  DriftReads reads;
  for (const auto& node : *governing) reads.governing.push_back({node.scope_level, node.scope_name});
  const bool settled = reads.governing.empty() ||
                       std::any_of(reads.governing.begin(), reads.governing.end(),
                                   [&](const GoverningScope& node) { return settles_low(node, declared_scope); });
  if (settled) return reads;
  auto connected = collect_connected_scopes(conn, project_id, declared_scope);
  if (!connected) return fail(connected.error());
  reads.connected = std::move(*connected);
  return reads;
}

DriftLevel drift_from(const DriftReads& reads, std::string_view declared_scope) {
  if (reads.governing.empty()) return DriftLevel::High;
  DriftLevel level = DriftLevel::High;
  for (const auto& node : reads.governing) {
    if (settles_low(node, declared_scope)) return DriftLevel::Low;
    if (reads.connected.contains(node.scope_name) || reads.connected.contains(derive_domain(node.scope_name))) {
      level = DriftLevel::Medium;
    }
  }
  return level;
}

Result<DriftLevel> score_drift(db::Connection& conn, std::string_view project_id, std::string_view declared_scope,
                               std::string_view file_path) {
  auto reads = read_drift(conn, project_id, declared_scope, file_path);
  if (!reads) return fail(reads.error());
  return drift_from(*reads, declared_scope);
}

namespace {

Result<std::vector<std::string>> read_scope_names(db::Connection& conn, std::string_view project_id) {
  return db::read_rows(
      conn,
      "SELECT DISTINCT scope_name FROM context_node WHERE project_id = ?1 AND scope_level <> 'project' "
      "AND scope_name <> '' ORDER BY scope_name",
      [](db::Statement& row) { return row.text(0); }, project_id);
}

// The scope names last known per database file and project, at the graph stamp they hold for.
// A few hundred short strings for a large project, so they outlive the graph copy's idle
// release; a project's entry is replaced, never added to, and the least recently used goes.
constexpr std::size_t kKeptScopeProjects = 16;

struct KeptScopeNames {
  int64_t version = 0;
  const void* source = nullptr;
  std::shared_ptr<const std::vector<std::string>> names;
  uint64_t used = 0;
};

struct ScopeNamesCache {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, KeptScopeNames> entries;
  uint64_t clock = 0;
};

ScopeNamesCache& scope_names_cache() {
  static ScopeNamesCache cache;
  return cache;
}

std::optional<std::vector<std::string>> kept_scope_names(const std::string& file, std::string_view project_id,
                                                         int64_t version) {
  auto& cache = scope_names_cache();
  std::lock_guard lock(cache.mutex);
  auto found = cache.entries.find({file, std::string(project_id)});
  if (found == cache.entries.end() || found->second.version != version) return std::nullopt;
  found->second.used = ++cache.clock;
  return *found->second.names;
}

void keep_scope_names(const std::string& file, std::string_view project_id, int64_t version, const void* source,
                      std::shared_ptr<const std::vector<std::string>> names) {
  auto& cache = scope_names_cache();
  std::lock_guard lock(cache.mutex);
  auto& entry = cache.entries[{file, std::string(project_id)}];
  entry = KeptScopeNames{version, source, std::move(names), ++cache.clock};
  if (cache.entries.size() > kKeptScopeProjects) {
    cache.entries.erase(std::min_element(cache.entries.begin(), cache.entries.end(), [](const auto& a, const auto& b) {
      return a.second.used < b.second.used;
    }));
  }
}

// Runs `read` inside a read transaction: `conn`'s own when it is in one, else a savepoint's, so
// that the stamp and the names it reads describe the same state.
template <typename Read>
auto in_one_state(db::Connection& conn, Read read) -> decltype(read()) {
  if (!conn.autocommit()) return read();
  return db::savepoint::in_savepoint(conn, "scope_names", read);
}

}  // namespace

Result<std::vector<std::string>> project_scope_names(db::Connection& conn, std::string_view project_id) {
  const std::string file = db::database_file(conn);
  if (file.empty()) return read_scope_names(conn, project_id);
  return in_one_state(conn, [&]() -> Result<std::vector<std::string>> {
    auto version = db::context_graph_version::read_context_graph_version(conn, project_id);
    if (!version || !*version) return read_scope_names(conn, project_id);
    if (auto kept = kept_scope_names(file, project_id, **version)) return std::move(*kept);
    auto names = read_scope_names(conn, project_id);
    if (names) keep_scope_names(file, project_id, **version, nullptr, std::make_shared<const std::vector<std::string>>(*names));
    return names;
  });
}

void remember_scope_names(db::Connection& conn, std::string_view project_id, const void* source,
                          std::shared_ptr<const std::vector<std::string>> names) {
  if (!names) return;
  if (sqlite3_get_autocommit(conn.get()) != 0) return;
  const std::string file = db::database_file(conn);
  if (file.empty()) return;
  {
    auto& cache = scope_names_cache();
    std::lock_guard lock(cache.mutex);
    auto found = cache.entries.find({file, std::string(project_id)});
    if (found != cache.entries.end() && found->second.source == source && source != nullptr) return;
  }
  auto version = db::context_graph_version::read_context_graph_version(conn, project_id);
  if (!version || !*version) return;
  keep_scope_names(file, project_id, **version, source, std::move(names));
}

bool is_scope_name(std::string_view declared_scope, const std::vector<std::string>& scope_names) {
  if (declared_scope.empty()) return false;
  auto below = [](const std::string& name, std::string_view text) { return std::string_view(name) < text; };
  auto at = std::lower_bound(scope_names.begin(), scope_names.end(), declared_scope, below);
  if (at != scope_names.end() && *at == declared_scope) return true;
  // A name's domain is what comes before its first "-". So a declared scope with a "-" is no
  // name's domain, and one without is the domain of the names that begin with it and a "-",
  // which sort together.
  if (declared_scope.find('-') != std::string_view::npos) return false;
  const std::string prefix = std::string(declared_scope) + '-';
  at = std::lower_bound(at, scope_names.end(), prefix, below);
  return at != scope_names.end() && std::string_view(*at).starts_with(prefix);
}

namespace {

// The intent's words, each without the quotes, brackets and sentence marks around it.
std::vector<std::string_view> intent_words(std::string_view intent) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  constexpr std::string_view kAround = "\"'`()[]{}<>,;:!?*";
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < intent.size()) {
    at = intent.find_first_not_of(kSpace, at);
    if (at == std::string_view::npos) break;
    std::size_t end = intent.find_first_of(kSpace, at);
    if (end == std::string_view::npos) end = intent.size();
    std::string_view word = intent.substr(at, end - at);
    at = end;
    while (!word.empty() && kAround.find(word.front()) != std::string_view::npos) word.remove_prefix(1);
    // A sentence's full stop ends the word, but a path's own dots stay.
    while (!word.empty() && (kAround.find(word.back()) != std::string_view::npos || word.back() == '.')) {
      word.remove_suffix(1);
    }
    while (word.starts_with("./")) word.remove_prefix(2);
    if (!word.empty()) words.push_back(word);
  }
  return words;
}

bool names_path(std::string_view word, std::string_view file_path) {
  if (word == file_path) return true;
  const bool path_like = word.find_first_of("./") != std::string_view::npos;
  if (path_like && file_path.size() > word.size() && file_path.ends_with(word) &&
      file_path[file_path.size() - word.size() - 1] == '/') {
    return true;
  }
  // A folder: a whole prefix of the path, or the name of one of its folders.
  while (word.ends_with('/')) word.remove_suffix(1);
  if (word.empty()) return false;
  if (file_path.size() > word.size() && file_path.starts_with(word) && file_path[word.size()] == '/') return true;
  if (word.find('/') != std::string_view::npos) return false;
  std::size_t start = 0;
  for (std::size_t slash = file_path.find('/'); slash != std::string_view::npos; slash = file_path.find('/', start)) {
    if (file_path.substr(start, slash - start) == word) return true;
    start = slash + 1;
  }
  return false;
}

}  // namespace

bool intent_covers(std::string_view intent, std::string_view file_path, const std::vector<GoverningScope>& governing) {
  for (std::string_view word : intent_words(intent)) {
    if (names_path(word, file_path)) return true;
    const std::string lowered = text::unicode_text::to_lower(word);
    for (const auto& node : governing) {
      if (node.scope_level != "project" && !node.scope_name.empty() && settles_low(node, lowered)) return true;
    }
  }
  return false;
}

}  // namespace quorvane::context_engine::drift
