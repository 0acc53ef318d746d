#include "context_engine/mapping_matcher.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "context_engine/id_batches.h"
#include "context_engine/node_batch.h"
#include "db/file_mapping.h"
#include "db/file_mapping_version.h"
#include "text/glob_rule.h"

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
  // Small sets keep each program and automaton small; a set that outgrows this on some path
  // hands that path to the rule for its own patterns only.
  options.set_max_mem(int64_t{4} << 20);
  return options;
}

// What a bucket left to the rule costs besides its name and positions: its table entry.
constexpr std::size_t kSmallBucketBytes = 96;

// Roughly what RE2 spends on one pattern byte: its program and the automaton states it builds.
constexpr std::size_t kProgramBytesPerPatternByte = 48;

std::size_t kept_index_bytes(const MappingMatcher::Index& index);

// The cache: one entry per project, the matcher and the stamp it was built at. An entry whose
// stamp moved still lends its sets to the next build; one whose matcher went idle keeps its index.
struct CacheEntry {
  int64_t version = 0;
  std::shared_ptr<const MappingMatcher> matcher;  // null once let go for being idle
  std::shared_ptr<const MappingMatcher::Index> index;  // what stays of it then
  uint64_t used = 0;
  std::chrono::steady_clock::time_point last_used = std::chrono::steady_clock::now();
};

// Few projects are live at once; together their matchers stay within a budget.
constexpr std::size_t kCachedProjects = 32;
constexpr std::size_t kCachedBytes = std::size_t{128} << 20;

struct MatcherCache {
  std::mutex mutex;
  std::unordered_map<std::string, CacheEntry> entries;
  uint64_t clock = 0;
};

MatcherCache& cache() {
  static MatcherCache instance;
  return instance;
}

// The matcher held for the project: at `version` in `current`, and whatever is held in `stale`;
// with `index`, the index held at `version` (with or without its matcher).
void cached(std::string_view project_id, std::optional<int64_t> version, std::shared_ptr<const MappingMatcher>& current,
            std::shared_ptr<const MappingMatcher>& stale,
            std::shared_ptr<const MappingMatcher::Index>* index = nullptr) {
  auto& c = cache();
  std::lock_guard guard(c.mutex);
  auto found = c.entries.find(std::string(project_id));
  if (found == c.entries.end()) return;
  found->second.used = ++c.clock;
  found->second.last_used = std::chrono::steady_clock::now();
  const bool at_version = version && found->second.version == *version;
  if (at_version) current = found->second.matcher;
  if (at_version && index) *index = found->second.index;
  stale = found->second.matcher;
}

void remember(std::string_view project_id, int64_t version, std::shared_ptr<const MappingMatcher> matcher) {
  auto& c = cache();
  std::lock_guard guard(c.mutex);
  auto index = matcher->index();
  c.entries.insert_or_assign(std::string(project_id),
                             CacheEntry{version, std::move(matcher), std::move(index), ++c.clock});
  // Least recently used first, until both the count and the bytes fit; the newest always stays.
  auto total = [&] {
    std::size_t bytes = 0;
    for (const auto& [id, entry] : c.entries) {
      bytes += entry.matcher ? entry.matcher->stats().approximate_bytes : entry.index ? kept_index_bytes(*entry.index) : 0;
    }
    return bytes;
  };
  while (c.entries.size() > 1 && (c.entries.size() > kCachedProjects || total() > kCachedBytes)) {
    auto oldest = c.entries.begin();
    for (auto it = c.entries.begin(); it != c.entries.end(); ++it) {
      if (it->second.used < oldest->second.used) oldest = it;
    }
    c.entries.erase(oldest);
  }
}

struct ReadMappings {
  std::optional<int64_t> version;
  std::vector<Mapping> mappings;
};

// The mappings oldest first and the stamp, from one statement: one read snapshot, so the stamp
// belongs to exactly these mappings.
Result<ReadMappings> read_mappings(db::Connection& conn, std::string_view project_id) {
  auto stmt = conn.prepare(
      "SELECT (SELECT version FROM file_mapping_version WHERE project_id = ?1), glob_pattern, context_node_id, id, "
      "created_at FROM file_mapping WHERE project_id = ?1 ORDER BY created_at, id");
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
    if (auto s = db::take(stmt->text(3), mapping.id); !s) return fail(s.error());
    if (auto s = db::take(stmt->text(4), mapping.created_at); !s) return fail(s.error());
    out.mappings.push_back(std::move(mapping));
  }
  return out;
}

// Builds of large projects' matchers, off the request path: a request that finds none current
// hands over the mappings it read and answers by the rule meanwhile. One thread builds them in
// turn, at most one queued or running per project, so requests that meet a changed project do
// not each compile the same patterns; a build reuses the sets of the matcher it replaces.
class BackgroundBuilds {
 public:
  ~BackgroundBuilds() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void request(std::string_view project_id, int64_t version, std::vector<Mapping> mappings) {
    std::lock_guard lock(mutex_);
    if (stopping_ || !pending_.insert(std::string(project_id)).second) return;
    jobs_.push_back(Job{std::string(project_id), version, std::move(mappings)});
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    changed_.notify_all();
  }

  void wait_idle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return pending_.empty(); });
  }

 private:
  struct Job {
    std::string project_id;
    int64_t version = 0;
    std::vector<Mapping> mappings;
  };

  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      std::shared_ptr<const MappingMatcher> current, stale;
      cached(job.project_id, job.version, current, stale);
      if (!current) remember(job.project_id, job.version, MappingMatcher::build(std::move(job.mappings), stale.get()));
      lock.lock();
      pending_.erase(job.project_id);
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;
  std::unordered_set<std::string> pending_;
  bool stopping_ = false;
  std::thread thread_;
};

BackgroundBuilds& background_builds() {
  // Made after the cache it fills, so it ends (joining its thread) before the cache goes.
  cache();
  static BackgroundBuilds instance;
  return instance;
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

// One set of patterns and its compiled form. It depends only on the patterns' texts, so a
// later matcher with the same patterns in the same place takes it over as it is.
struct MappingMatcher::CompiledSet {
  explicit CompiledSet(std::vector<std::string> texts) : patterns(std::move(texts)), set(set_options(), RE2::ANCHOR_BOTH) {}
  std::vector<std::string> patterns;  // distinct, sorted
  RE2::Set set;
  std::vector<uint32_t> set_pattern;  // the pattern of each entry of the set
  std::vector<uint32_t> unset;        // patterns tested by the rule
  bool usable = false;
  std::size_t approximate_bytes = 0;
};

namespace {

using CompiledSet = MappingMatcher::CompiledSet;

std::shared_ptr<const CompiledSet> compile_set(std::vector<std::string> patterns) {
  auto compiled = std::make_shared<CompiledSet>(std::move(patterns));
  for (uint32_t i = 0; i < compiled->patterns.size(); ++i) {
    const auto& pattern = compiled->patterns[i];
    compiled->approximate_bytes += pattern.size() * kProgramBytesPerPatternByte + sizeof(std::string);
    std::string error;
    if (compiled->set.Add(mapping_glob_regex(pattern), &error) < 0) {
      compiled->unset.push_back(i);
    } else {
      compiled->set_pattern.push_back(i);
    }
  }
  compiled->usable = !compiled->set_pattern.empty() && compiled->set.Compile();
  if (!compiled->usable) {
    // Every pattern of this set is then tested by the rule itself.
    compiled->unset.clear();
    compiled->set_pattern.clear();
    for (uint32_t i = 0; i < compiled->patterns.size(); ++i) compiled->unset.push_back(i);
  }
  return compiled;
}

// The segments of a text split at "/" and backslashes, empty ones kept.
void split_segments(std::string_view text, std::vector<std::string_view>& out) {
  out.clear();
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || is_separator(text[i])) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
}

bool has_star(std::string_view text) { return text.find('*') != std::string_view::npos; }

// The text with backslashes read as "/": how the rule compares patterns without "*".
std::string slashed(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Bucket names. A pattern's bucket says what every path it matches has: its first `depth`
// segments (each pattern segment before the first one with a "*" must equal the path's), and,
// unless the pattern ends in "**", what its last segment fixes of the path's last segment (the
// whole segment when it has no "*"; otherwise the extension of the literal text after its last
// "*", which the path's last segment then ends with). A path looks in every bucket it could
// belong to: each depth its segments allow, with each of its possible tails.
constexpr std::size_t kMaxLeadingSegments = 3;
constexpr char kNoTail = '-';
constexpr char kWholeTail = 'L';
constexpr char kExtensionTail = 'E';

std::string bucket_name(const std::vector<std::string_view>& segments, std::size_t depth, char tail_kind,
                        std::string_view tail) {
  std::string name(1, static_cast<char>('0' + depth));
  for (std::size_t i = 0; i < depth; ++i) {
    if (i > 0) name += '/';
    name.append(segments[i]);
  }
  name += '\0';
  name += tail_kind;
  name.append(tail);
  return name;
}

// The bit of a bucket's shape (its depth and the kind of its tail) in MappingMatcher::shapes_.
uint32_t shape_bit(std::size_t depth, char tail_kind) {
  const std::size_t kind = tail_kind == kNoTail ? 0 : tail_kind == kWholeTail ? 1 : 2;
  return uint32_t{1} << (depth * 3 + kind);
}
uint32_t shape_bit(std::string_view bucket) {
  return shape_bit(static_cast<std::size_t>(bucket[0] - '0'), bucket[bucket.find('\0') + 1]);
}
static_assert((kMaxLeadingSegments + 1) * 3 <= 32);

std::string pattern_bucket(const std::vector<std::string_view>& segments) {
  std::size_t depth = 0;
  while (depth < kMaxLeadingSegments && depth < segments.size() && !has_star(segments[depth])) ++depth;
  const std::string_view last = segments.back();
  if (last == "**") return bucket_name(segments, depth, kNoTail, {});
  if (!has_star(last)) return bucket_name(segments, depth, kWholeTail, last);
  const std::string_view literal_end = last.substr(last.rfind('*') + 1);
  const std::size_t dot = literal_end.rfind('.');
  if (dot == std::string_view::npos) return bucket_name(segments, depth, kNoTail, {});
  return bucket_name(segments, depth, kExtensionTail, literal_end.substr(dot));
}

// A stable spread of a bucket's patterns over its sets, so one changed pattern changes one set.
std::size_t set_of(std::string_view pattern, std::size_t sets) {
  return std::hash<std::string_view>{}(pattern) & (sets - 1);
}

// Calls `look` with the name of every bucket `path` could belong to, among the shapes held
// (most shapes have no bucket at all: a path skips them without naming the bucket).
template <typename Look>
void visit_path_buckets(std::string_view path, uint32_t shapes, Look look) {
  std::vector<std::string_view> segments;
  split_segments(path, segments);
  const std::string_view last = segments.back();
  const std::size_t dot = last.rfind('.');
  const std::size_t deepest = std::min(kMaxLeadingSegments, segments.size());
  for (std::size_t depth = 0; depth <= deepest; ++depth) {
    auto at = [&](char kind, std::string_view tail) {
      if (shapes & shape_bit(depth, kind)) look(bucket_name(segments, depth, kind, tail));
    };
    at(kNoTail, {});
    at(kWholeTail, last);
    if (dot != std::string_view::npos) at(kExtensionTail, last.substr(dot));
  }
}

// The index's key of a pattern without "*", or of a path looked up among those: its text with
// backslashes as "/", told apart from bucket names (which begin with a digit).
uint64_t literal_key(std::string_view text) { return std::hash<std::string>{}("=" + slashed(text)); }
uint64_t bucket_key(std::string_view name) { return std::hash<std::string_view>{}(name); }

}  // namespace

// Each mapping's key (a hash of its bucket's name, or of its text when it has no "*"), sorted,
// and its id. Two keys that collide only add mappings for the rule to turn down.
struct MappingMatcher::Index {
  struct Key {
    uint64_t hash;
    uint32_t mapping;
    bool operator<(const Key& other) const { return std::tie(hash, mapping) < std::tie(other.hash, other.mapping); }
  };
  std::vector<Key> keys;
  std::string ids;                // the mappings' ids, one after another
  std::vector<uint32_t> id_ends;  // where each mapping's id ends in `ids`
  uint32_t shapes = 0;
  bool literals = false;

  std::size_t size() const { return id_ends.size(); }
  std::size_t bytes() const {
    return sizeof(Index) + keys.capacity() * sizeof(Key) + ids.capacity() + id_ends.capacity() * sizeof(uint32_t);
  }
  std::string_view id(uint32_t mapping) const {
    const uint32_t begin = mapping == 0 ? 0 : id_ends[mapping - 1];
    return std::string_view(ids).substr(begin, id_ends[mapping] - begin);
  }
  // The ids of the mappings the path could match, each once.
  std::vector<std::string_view> candidates(std::string_view path) const {
    std::vector<uint32_t> found;
    auto take = [&](uint64_t hash) {
      auto from = std::lower_bound(keys.begin(), keys.end(), Key{hash, 0});
      for (; from != keys.end() && from->hash == hash; ++from) found.push_back(from->mapping);
    };
    if (literals) take(literal_key(path));
    visit_path_buckets(path, shapes, [&](const std::string& name) { take(bucket_key(name)); });
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    std::vector<std::string_view> out;
    out.reserve(found.size());
    for (uint32_t mapping : found) out.push_back(id(mapping));
    return out;
  }
};

MappingMatcher::MappingMatcher() = default;
MappingMatcher::~MappingMatcher() = default;

std::shared_ptr<const MappingMatcher> MappingMatcher::build(std::vector<Mapping> mappings,
                                                            const MappingMatcher* previous,
                                                            std::size_t rule_bucket_limit) {
  std::shared_ptr<MappingMatcher> matcher(new MappingMatcher());
  matcher->mappings_ = std::move(mappings);
  // Each bucket's distinct patterns, and the mappings that carry each.
  std::unordered_map<std::string, std::map<std::string_view, std::vector<uint32_t>>> grouped;
  std::vector<std::string_view> segments;
  // The index needs every mapping's id to read it again by; mappings built without ids (not
  // read from the database) get none.
  auto index = std::make_shared<Index>();
  const bool indexed = std::all_of(matcher->mappings_.begin(), matcher->mappings_.end(),
                                   [](const Mapping& m) { return !m.id.empty(); });
  if (indexed) {
    index->keys.reserve(matcher->mappings_.size());
    index->id_ends.reserve(matcher->mappings_.size());
  }
  for (uint32_t i = 0; i < matcher->mappings_.size(); ++i) {
    const Mapping& mapping = matcher->mappings_[i];
    const std::string_view pattern = mapping.glob_pattern;
    if (indexed) {
      index->ids += mapping.id;
      index->id_ends.push_back(static_cast<uint32_t>(index->ids.size()));
    }
    if (!has_star(pattern)) {
      matcher->literal_[slashed(pattern)].push_back(i);
      ++matcher->stats_.literal;
      if (indexed) index->keys.push_back({literal_key(pattern), i});
      continue;
    }
    split_segments(pattern, segments);
    std::string bucket = pattern_bucket(segments);
    if (indexed) index->keys.push_back({bucket_key(bucket), i});
    grouped[std::move(bucket)][pattern].push_back(i);
  }
  auto& stats = matcher->stats_;
  for (auto& [name, patterns] : grouped) {
    matcher->shapes_ |= shape_bit(name);
    if (patterns.size() <= rule_bucket_limit) {
      // A bucket's few patterns are left to the rule: for a handful, testing them costs less
      // than compiling and running an automaton, and only paths that name the bucket test them.
      Bucket bucket;
      for (auto& [pattern, carried] : patterns) {
        bucket.by_rule.insert(bucket.by_rule.end(), carried.begin(), carried.end());
        ++stats.in_small_buckets;
      }
      std::sort(bucket.by_rule.begin(), bucket.by_rule.end());
      bucket.by_rule.shrink_to_fit();
      stats.approximate_bytes += kSmallBucketBytes + name.size() + bucket.by_rule.size() * sizeof(uint32_t);
      matcher->buckets_.emplace(name, std::move(bucket));
      continue;
    }
    std::size_t count = 1;
    while (count * kPatternsPerSet < patterns.size()) count *= 2;
    // Per set, its patterns in sorted order (the map's) with their mappings.
    std::vector<std::vector<std::string>> texts(count);
    std::vector<std::vector<std::vector<uint32_t>>> carriers(count);
    for (auto& [pattern, carried] : patterns) {
      const std::size_t at = set_of(pattern, count);
      texts[at].emplace_back(pattern);
      carriers[at].push_back(std::move(carried));
    }
    const Bucket* before = nullptr;
    if (previous) {
      auto found = previous->buckets_.find(name);
      if (found != previous->buckets_.end() && found->second.sets.size() == count) before = &found->second;
    }
    Bucket bucket;
    bucket.sets.resize(count);
    for (std::size_t s = 0; s < count; ++s) {
      if (texts[s].empty()) continue;
      std::shared_ptr<const CompiledSet> compiled;
      if (before && before->sets[s].compiled && before->sets[s].compiled->patterns == texts[s]) {
        compiled = before->sets[s].compiled;
        ++stats.reused_sets;
      } else {
        compiled = compile_set(std::move(texts[s]));
      }
      if (compiled->usable) {
        ++stats.sets;
        stats.compiled += compiled->set_pattern.size();
      }
      stats.one_by_one += compiled->unset.size();
      stats.approximate_bytes += compiled->approximate_bytes;
      bucket.sets[s] = SetUse{std::move(compiled), std::move(carriers[s])};
    }
    matcher->buckets_.emplace(name, std::move(bucket));
  }
  for (const auto& mapping : matcher->mappings_) {
    stats.approximate_bytes += sizeof(Mapping) + mapping.glob_pattern.size() + mapping.context_node_id.size() +
                               mapping.id.size() + mapping.created_at.size();
  }
  if (indexed) {
    std::sort(index->keys.begin(), index->keys.end());
    index->shapes = matcher->shapes_;
    index->literals = !matcher->literal_.empty();
    index->ids.shrink_to_fit();
    stats.index_bytes = index->bytes();
    stats.approximate_bytes += stats.index_bytes;
    matcher->index_ = std::move(index);
  }
  return matcher;
}

MappingMatcher::Stats MappingMatcher::stats() const {
  Stats out = stats_;
  out.runtime_fallbacks = runtime_fallbacks_.load(std::memory_order_relaxed);
  return out;
}

void MappingMatcher::match_bucket(const Bucket& bucket, std::string_view path, const std::string& text,
                                  std::vector<std::size_t>& out) const {
  for (uint32_t mapping : bucket.by_rule) {
    if (text::glob_rule::glob_matches(mappings_[mapping].glob_pattern, path)) out.push_back(mapping);
  }
  std::vector<int> hits;
  for (const auto& use : bucket.sets) {
    if (!use.compiled) continue;
    const CompiledSet& compiled = *use.compiled;
    auto take = [&](uint32_t pattern) {
      for (uint32_t mapping : use.mappings_of[pattern]) out.push_back(mapping);
    };
    if (compiled.usable) {
      hits.clear();
      RE2::Set::ErrorInfo error{};
      if (compiled.set.Match(re2::StringPiece(text), &hits, &error)) {
        for (int hit : hits) take(compiled.set_pattern[static_cast<std::size_t>(hit)]);
      } else if (error.kind != RE2::Set::kNoError) {
        // The automaton gave up on this path: the rule decides this set's patterns.
        runtime_fallbacks_.fetch_add(1, std::memory_order_relaxed);
        for (uint32_t pattern : compiled.set_pattern) {
          if (text::glob_rule::glob_matches(compiled.patterns[pattern], path)) take(pattern);
        }
      }
    }
    for (uint32_t pattern : compiled.unset) {
      if (text::glob_rule::glob_matches(compiled.patterns[pattern], path)) take(pattern);
    }
  }
}

std::vector<std::size_t> MappingMatcher::matching(std::string_view path) const {
  std::vector<std::size_t> matched;
  if (!literal_.empty()) {
    auto found = literal_.find(slashed(path));
    if (found != literal_.end()) matched.insert(matched.end(), found->second.begin(), found->second.end());
  }
  if (!buckets_.empty()) {
    const std::string text = matchable_path(path);
    visit_path_buckets(path, shapes_, [&](const std::string& name) {
      auto found = buckets_.find(name);
      if (found != buckets_.end()) match_bucket(found->second, path, text, matched);
    });
  }
  std::sort(matched.begin(), matched.end());
  matched.erase(std::unique(matched.begin(), matched.end()), matched.end());
  return matched;
}

std::vector<std::string> MappingMatcher::node_ids_for(std::string_view path) const {
  std::vector<std::string> ids;
  for (std::size_t i : matching(path)) {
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
    for (auto& m : *mappings) {
      plain.push_back({std::move(m.glob_pattern), std::move(m.context_node_id), std::move(m.id), std::move(m.created_at)});
    }
    return MappingMatcher::build(std::move(plain));
  }
  std::shared_ptr<const MappingMatcher> current, stale;
  cached(project_id, *version, current, stale);
  if (current) return current;
  auto read = read_mappings(conn, project_id);
  if (!read) return fail(read.error());
  auto matcher = MappingMatcher::build(std::move(read->mappings), stale.get());
  if (read->version) remember(project_id, *read->version, matcher);
  return matcher;
}

void share_matcher(std::string_view project_id, int64_t version, std::shared_ptr<const MappingMatcher> matcher) {
  remember(project_id, version, std::move(matcher));
}

void wait_for_background_builds() { background_builds().wait_idle(); }

std::shared_ptr<const MappingMatcher> held_matcher(db::Connection& conn, std::string_view project_id) {
  auto version = db::file_mapping_version::read_file_mapping_version(conn, project_id);
  if (!version || !*version) return nullptr;
  std::shared_ptr<const MappingMatcher> current, stale;
  cached(project_id, *version, current, stale);
  return current;
}

void release_cached() {
  auto& c = cache();
  std::lock_guard guard(c.mutex);
  c.entries.clear();
}

bool release_unused(std::chrono::steady_clock::time_point idle_since) {
  std::vector<std::shared_ptr<const MappingMatcher>> going;
  {
    auto& c = cache();
    std::lock_guard guard(c.mutex);
    for (auto& [id, entry] : c.entries) {
      if (entry.matcher && entry.last_used < idle_since && entry.matcher.use_count() == 1) {
        going.push_back(std::move(entry.matcher));
      }
    }
    std::erase_if(c.entries, [](const auto& item) { return !item.second.matcher && !item.second.index; });
  }
  // Freed here, outside the cache's mutex: a large project's matcher takes a while to free.
  return !going.empty();
}

std::optional<std::size_t> held_index_bytes(db::Connection& conn, std::string_view project_id) {
  auto version = db::file_mapping_version::read_file_mapping_version(conn, project_id);
  if (!version || !*version) return std::nullopt;
  auto& c = cache();
  std::lock_guard guard(c.mutex);
  auto found = c.entries.find(std::string(project_id));
  if (found == c.entries.end() || found->second.version != **version || found->second.matcher ||
      !found->second.index) {
    return std::nullopt;
  }
  return found->second.index->bytes();
}

namespace {

// The governing node ids by the rule over the stored patterns, oldest mapping first. The
// patterns read go on to be compiled off the request path, so that the project's next requests
// find its matcher current.
Result<std::vector<std::string>> node_ids_by_rule(db::Connection& conn, std::string_view project_id,
                                                  std::string_view path) {
  auto read = read_mappings(conn, project_id);
  if (!read) return fail(read.error());
  std::vector<std::string> ids;
  for (const auto& mapping : read->mappings) {
    if (!text::glob_rule::glob_matches(mapping.glob_pattern, path)) continue;
    if (std::find(ids.begin(), ids.end(), mapping.context_node_id) == ids.end()) ids.push_back(mapping.context_node_id);
  }
  if (read->version) background_builds().request(project_id, *read->version, std::move(read->mappings));
  return ids;
}

std::size_t kept_index_bytes(const MappingMatcher::Index& index) { return index.bytes(); }

// The governing node ids through the index a matcher let go left at `version`: the mappings the
// path could match, read by id and tested by the rule, oldest first. None when they are too
// many to read one by one, or when the mappings changed while they were read (the statement
// reads the stamp with the rows): the caller then reads every mapping.

Result<std::optional<std::vector<std::string>>> node_ids_by_index(db::Connection& conn, std::string_view project_id,
                                                                  int64_t version, const MappingMatcher::Index& index,
                                                                  std::string_view path) {
  const auto ids = index.candidates(path);
  // Reading a row by id costs a few times what a row of the whole read does.
  if (ids.size() > std::max<std::size_t>(id_batches::kIdBatch, index.size() / 8)) return std::nullopt;
  struct Hit {
    std::string created_at, id, node;
  };
  std::vector<Hit> hits;
  bool moved = false;
  auto read = id_batches::read_by_ids(
      conn,
      "SELECT (SELECT version FROM file_mapping_version WHERE project_id = ?1), glob_pattern, context_node_id, id, "
      "created_at FROM file_mapping WHERE project_id = ?1 AND id IN ({})",
      ids,
      [&](const db::Statement& row) -> Status {
        auto stamp = row.optional_int64(0);
        if (!stamp) return fail(stamp.error());
        moved = moved || *stamp != version;
        if (moved) return {};
        std::string pattern;
        Hit hit;
        Status s;
        if (!(s = db::take(row.text(1), pattern)) || !(s = db::take(row.text(2), hit.node)) ||
            !(s = db::take(row.text(3), hit.id)) || !(s = db::take(row.text(4), hit.created_at))) {
          return s;
        }
        if (text::glob_rule::glob_matches(pattern, path)) hits.push_back(std::move(hit));
        return {};
      },
      project_id);
  if (!read) return fail(read.error());
  if (moved) return std::nullopt;
  std::sort(hits.begin(), hits.end(),
            [](const Hit& a, const Hit& b) { return std::tie(a.created_at, a.id) < std::tie(b.created_at, b.id); });
  std::vector<std::string> out;
  for (auto& hit : hits) {
    if (std::find(out.begin(), out.end(), hit.node) == out.end()) out.push_back(std::move(hit.node));
  }
  return out;
}

// The ids through a matcher, unless none is held current for a large project: its matcher is
// built off the request path (by the graph copy's builder), since building it here would make
// every request that meets a changed project wait seconds, each building the same. While the
// index of a matcher let go idle holds, the ids come through it, reading only a few mappings.
Result<std::vector<std::string>> governing_ids(db::Connection& conn, std::string_view project_id,
                                               std::string_view path) {
  auto version = db::file_mapping_version::read_file_mapping_version(conn, project_id);
  if (version && *version) {
    std::shared_ptr<const MappingMatcher> current, stale;
    std::shared_ptr<const MappingMatcher::Index> index;
    cached(project_id, *version, current, stale, &index);
    if (current) return current->node_ids_for(path);
    if (index) {
      auto ids = node_ids_by_index(conn, project_id, **version, *index, path);
      if (!ids) return fail(ids.error());
      if (*ids) return std::move(**ids);
    }
    const std::size_t known = stale ? stale->size() : 0;
    if (known <= kColdBuildLimit) {
      auto count = conn.query_int64("SELECT count(*) FROM file_mapping WHERE project_id = ?1", project_id);
      if (!count) return fail(count.error());
      if (static_cast<std::size_t>(*count) > kColdBuildLimit) return node_ids_by_rule(conn, project_id, path);
    } else {
      return node_ids_by_rule(conn, project_id, path);
    }
  }
  auto matcher = matcher_for(conn, project_id);
  if (!matcher) return fail(matcher.error());
  return (*matcher)->node_ids_for(path);
}

}  // namespace

Result<std::vector<db::context_node::ContextNode>> governing_nodes(db::Connection& conn, std::string_view project_id,
                                                                   std::string_view path) {
  auto ids = governing_ids(conn, project_id, path);
  if (!ids) return fail(ids.error());
  auto nodes = node_batch::read_nodes(conn, *ids);
  if (!nodes) return fail(nodes.error());
  std::vector<db::context_node::ContextNode> out;
  out.reserve(ids->size());
  for (const auto& id : *ids) {
    auto found = nodes->find(id);
    if (found == nodes->end()) return fail(QuorvaneError::not_found(fmt::format("context_node not found: {}", id)));
    out.push_back(std::move(found->second));
  }
  return out;
}

}  // namespace quorvane::context_engine::mapping_matcher
