#include "context_engine/mapping_matcher.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "context_engine/node_batch.h"
#include "db/file_mapping.h"
#include "db/file_mapping_version.h"

namespace quorvane::context_engine::mapping_matcher {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// One pattern segment that is not "**": "*" alone is one non-empty segment, any other "*" a run
// of characters within the segment, everything else literal.
void append_segment(std::string& out, std::string_view segment) {
  if (segment == "*") {
    out += "[^/]+";
    return;
  }
  std::size_t pos = 0;
  while (pos < segment.size()) {
    const std::size_t star = segment.find('*', pos);
    const std::size_t literal_end = star == std::string_view::npos ? segment.size() : star;
    if (literal_end > pos) {
      const std::string_view literal = segment.substr(pos, literal_end - pos);
      out += RE2::QuoteMeta(re2::StringPiece(literal.data(), literal.size()));
    }
    if (star == std::string_view::npos) break;
    out += "[^/]*";
    pos = star;
    while (pos < segment.size() && segment[pos] == '*') ++pos;  // a run of "*" is one
  }
}

// Paths are matched with backslashes as "/" and one "/" appended, so every segment, the last
// one included, ends in "/".
std::string matchable_path(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  out += '/';
  return out;
}

RE2::Options set_options() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  options.set_max_mem(int64_t{64} << 20);
  return options;
}

// The cache: one entry per project, the matcher and the stamp it was built at.
struct CacheEntry {
  int64_t version = 0;
  std::shared_ptr<const MappingMatcher> matcher;
};

// Each matcher may grow its automaton up to the set's memory budget; few projects are live at once.
constexpr std::size_t kCachedProjects = 32;

std::mutex& cache_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::unordered_map<std::string, CacheEntry>& cache() {
  static std::unordered_map<std::string, CacheEntry> entries;
  return entries;
}

std::shared_ptr<const MappingMatcher> cached(std::string_view project_id, int64_t version) {
  std::lock_guard guard(cache_mutex());
  auto found = cache().find(std::string(project_id));
  if (found == cache().end() || found->second.version != version) return nullptr;
  return found->second.matcher;
}

void remember(std::string_view project_id, int64_t version, std::shared_ptr<const MappingMatcher> matcher) {
  std::lock_guard guard(cache_mutex());
  if (cache().size() >= kCachedProjects && !cache().contains(std::string(project_id))) cache().clear();
  cache().insert_or_assign(std::string(project_id), CacheEntry{version, std::move(matcher)});
}

struct ReadMappings {
  std::optional<int64_t> version;
  std::vector<Mapping> mappings;
};

// The mappings oldest first and the stamp, from one statement: one read snapshot, so the stamp
// belongs to exactly these mappings.
Result<ReadMappings> read_mappings(db::Connection& conn, std::string_view project_id) {
  auto stmt = conn.prepare(
      "SELECT (SELECT version FROM file_mapping_version WHERE project_id = ?1), glob_pattern, context_node_id "
      "FROM file_mapping WHERE project_id = ?1 ORDER BY created_at, id");
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind_all(project_id); !bound) return fail(bound.error());
  ReadMappings out;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto version = stmt->optional_int64(0);
    if (!version) return fail(version.error());
    out.version = *version;
    Mapping mapping;
    if (auto s = db::take(stmt->text(1), mapping.glob_pattern); !s) return fail(s.error());
    if (auto s = db::take(stmt->text(2), mapping.context_node_id); !s) return fail(s.error());
    out.mappings.push_back(std::move(mapping));
  }
  return out;
}

}  // namespace

std::string mapping_glob_regex(std::string_view pattern) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t end = pos;
    while (end < pattern.size() && !is_separator(pattern[end])) ++end;
    const std::string_view segment = pattern.substr(pos, end - pos);
    if (segment == "**") {
      out += "(?:[^/]*/)*";  // zero or more whole segments
    } else {
      append_segment(out, segment);
      out += '/';
    }
    if (end >= pattern.size()) break;
    pos = end + 1;
  }
  return out;
}

struct MappingMatcher::Compiled {
  Compiled() : set(set_options(), RE2::ANCHOR_BOTH) {}
  RE2::Set set;
  std::vector<std::size_t> set_index;  // the mapping of each pattern the set holds
  bool usable = false;
};

MappingMatcher::MappingMatcher() = default;
MappingMatcher::~MappingMatcher() = default;

std::shared_ptr<const MappingMatcher> MappingMatcher::build(std::vector<Mapping> mappings) {
  std::shared_ptr<MappingMatcher> matcher(new MappingMatcher());
  matcher->mappings_ = std::move(mappings);
  matcher->compiled_ = std::make_unique<Compiled>();
  auto& compiled = *matcher->compiled_;
  for (std::size_t i = 0; i < matcher->mappings_.size(); ++i) {
    std::string error;
    if (compiled.set.Add(mapping_glob_regex(matcher->mappings_[i].glob_pattern), &error) < 0) {
      matcher->unset_.push_back(i);
    } else {
      compiled.set_index.push_back(i);
    }
  }
  compiled.usable = !compiled.set_index.empty() && compiled.set.Compile();
  if (!compiled.usable) {
    // Every pattern is then tested by the rule itself.
    matcher->unset_.clear();
    for (std::size_t i = 0; i < matcher->mappings_.size(); ++i) matcher->unset_.push_back(i);
  }
  return matcher;
}

std::vector<std::string> MappingMatcher::node_ids_for(std::string_view path) const {
  std::vector<std::size_t> matched;
  bool checked_all = false;
  if (compiled_->usable) {
    const std::string text = matchable_path(path);
    std::vector<int> hits;
    RE2::Set::ErrorInfo error{};
    if (compiled_->set.Match(re2::StringPiece(text), &hits, &error)) {
      for (int hit : hits) matched.push_back(compiled_->set_index[static_cast<std::size_t>(hit)]);
    } else if (error.kind != RE2::Set::kNoError) {
      checked_all = true;  // the automaton gave up on this path: the rule decides every pattern
      for (std::size_t i = 0; i < mappings_.size(); ++i) {
        if (db::file_mapping::glob_matches(mappings_[i].glob_pattern, path)) matched.push_back(i);
      }
    }
  }
  if (!checked_all) {
    for (std::size_t i : unset_) {
      if (db::file_mapping::glob_matches(mappings_[i].glob_pattern, path)) matched.push_back(i);
    }
  }
  std::sort(matched.begin(), matched.end());
  std::vector<std::string> ids;
  for (std::size_t i : matched) {
    const auto& id = mappings_[i].context_node_id;
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  return ids;
}

Result<std::shared_ptr<const MappingMatcher>> matcher_for(db::Connection& conn, std::string_view project_id) {
  auto version = db::file_mapping_version::read_file_mapping_version(conn, project_id);
  if (!version) {
    // No stamp table (a database the schema step never ran on): read and build, cache nothing.
    auto mappings = db::file_mapping::list_file_mappings(conn, project_id);
    if (!mappings) return fail(mappings.error());
    std::vector<Mapping> plain;
    plain.reserve(mappings->size());
    for (auto& m : *mappings) plain.push_back({std::move(m.glob_pattern), std::move(m.context_node_id)});
    return MappingMatcher::build(std::move(plain));
  }
  if (*version) {
    if (auto hit = cached(project_id, **version)) return hit;
  }
  auto read = read_mappings(conn, project_id);
  if (!read) return fail(read.error());
  auto matcher = MappingMatcher::build(std::move(read->mappings));
  if (read->version) remember(project_id, *read->version, matcher);
  return matcher;
}

Result<std::vector<db::context_node::ContextNode>> governing_nodes(db::Connection& conn, std::string_view project_id,
                                                                   std::string_view path) {
  auto matcher = matcher_for(conn, project_id);
  if (!matcher) return fail(matcher.error());
  const auto ids = (*matcher)->node_ids_for(path);
  auto nodes = node_batch::read_nodes(conn, ids);
  if (!nodes) return fail(nodes.error());
  std::vector<db::context_node::ContextNode> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    auto found = nodes->find(id);
    if (found == nodes->end()) return fail(QuorvaneError::not_found(fmt::format("context_node not found: {}", id)));
    out.push_back(std::move(found->second));
  }
  return out;
}

}  // namespace quorvane::context_engine::mapping_matcher
