// A project's file mappings compiled into one matcher, cached per project, and the governing
// nodes of a file read through it.
//
// MappingMatcher answers, for a path, the ids of the nodes whose mappings match it by the
// file-mapping glob rule (text::glob_rule::glob_matches), each once, in the order of their
// oldest matching mapping; the compiled form never loses a match the rule makes.
// build(mappings, previous) reuses the compiled sets of `previous` whose patterns are the same.
// matcher_for(conn, project) answers the matcher current at the project's mapping stamp
// (db::file_mapping_version), building and caching it when needed (the cache is process-wide
// and thread-safe; matchers are shared read-only). governing_nodes(conn, project, path) answers
// what db::file_mapping::resolve_file_to_nodes answers (inactive nodes included; a mapped node
// that cannot be read fails the call). wait_for_background_builds and held_matcher (the matcher
// held current at the project's stamp, or null, building nothing) are for tests and benchmarks.
// How it does this, and why: NOTES.md beside this file ("Mapping matcher").
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "db/context_node.h"
#include "db/sqlite.h"

namespace quorvane::context_engine::mapping_matcher {

// requires: main read for matcher_for, held_matcher, held_index_bytes and governing_nodes.

inline constexpr std::size_t kPatternsPerSet = 256;
inline constexpr std::size_t kColdBuildLimit = 20000;
inline constexpr std::size_t kRuleBucketLimit = 4;

struct Mapping {
  std::string glob_pattern;
  std::string context_node_id;
  // The mapping's own id and creation time, for callers that merge later changes into a
  // matcher's answer; the matcher itself orders by position.
  std::string id{};
  std::string created_at{};
};

// The RE2 expression (Latin-1, to be matched whole) of a pattern under the glob rule, for a
// path whose backslashes are turned into "/" and which is followed by one "/".
std::string mapping_glob_regex(std::string_view pattern);

class MappingMatcher {
 public:
  struct Stats {
    std::size_t literal = 0;         // patterns answered by the hash table
    std::size_t compiled = 0;        // patterns held by compiled sets
    std::size_t one_by_one = 0;      // patterns the glob rule tests on every lookup
    std::size_t in_small_buckets = 0;  // patterns the rule tests only for paths naming their bucket
    std::size_t sets = 0;            // compiled sets
    std::size_t reused_sets = 0;     // of those, taken over from the previous matcher
    std::size_t runtime_fallbacks = 0;  // lookups on which a set gave up and the rule answered
    std::size_t approximate_bytes = 0;  // patterns and compiled programs, roughly
    std::size_t index_bytes = 0;        // the MappingIndex kept once the matcher goes idle
  };

  // Mappings oldest first.
  static std::shared_ptr<const MappingMatcher> build(std::vector<Mapping> mappings,
                                                     const MappingMatcher* previous = nullptr,
                                                     std::size_t rule_bucket_limit = kRuleBucketLimit);

  std::vector<std::string> node_ids_for(std::string_view path) const;
  // The positions of the mappings that match, ascending.
  std::vector<std::size_t> matching(std::string_view path) const;
  const std::vector<Mapping>& mappings() const { return mappings_; }
  std::size_t size() const { return mappings_.size(); }
  Stats stats() const;

  MappingMatcher(const MappingMatcher&) = delete;
  MappingMatcher& operator=(const MappingMatcher&) = delete;
  ~MappingMatcher();

  struct CompiledSet;  // one RE2 set and its patterns, kept out of this header
  struct Index;        // the MappingIndex, kept out of this header
  const std::shared_ptr<const Index>& index() const { return index_; }

 private:
  // One set as this matcher uses it: the (possibly shared) compiled set and, for each of its
  // patterns, the mappings that carry it.
  struct SetUse {
    std::shared_ptr<const CompiledSet> compiled;
    std::vector<std::vector<uint32_t>> mappings_of;
  };
  // A bucket is either compiled sets or, when small, just the mappings the rule tests (kept
  // this lean since a large project has a bucket for about every mapping).
  struct Bucket {
    std::vector<SetUse> sets;
    std::vector<uint32_t> by_rule;  // mapping positions, ascending
  };

  MappingMatcher();
  void match_bucket(const Bucket& bucket, std::string_view path, const std::string& text,
                    std::vector<std::size_t>& out) const;

  std::vector<Mapping> mappings_;
  std::unordered_map<std::string, std::vector<uint32_t>> literal_;
  std::unordered_map<std::string, Bucket> buckets_;
  uint32_t shapes_ = 0;  // the shapes (depth and tail kind) that have a bucket, one bit each
  std::shared_ptr<const Index> index_;
  Stats stats_;
  mutable std::atomic<std::size_t> runtime_fallbacks_{0};
};

Result<std::shared_ptr<const MappingMatcher>> matcher_for(db::Connection& conn, std::string_view project_id);

// Holds `matcher`, built elsewhere from the project's mappings at stamp `version`, for the next
// matcher_for call; release_cached drops every held matcher.
void share_matcher(std::string_view project_id, int64_t version, std::shared_ptr<const MappingMatcher> matcher);
void release_cached();
void wait_for_background_builds();
std::shared_ptr<const MappingMatcher> held_matcher(db::Connection& conn, std::string_view project_id);
// For tests and benchmarks: the bytes of the index held for the project at its current stamp
// with no matcher (what an idle release left), or none.
std::optional<std::size_t> held_index_bytes(db::Connection& conn, std::string_view project_id);
// Drops the held matchers that no call used since `idle_since` and that nothing else holds (a
// matcher a graph snapshot still uses stays, costing nothing more), each leaving its index at
// its stamp. Answers whether any went.
bool release_unused(std::chrono::steady_clock::time_point idle_since);

Result<std::vector<db::context_node::ContextNode>> governing_nodes(db::Connection& conn, std::string_view project_id,
                                                                   std::string_view path);

}  // namespace quorvane::context_engine::mapping_matcher
