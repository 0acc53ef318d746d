#include "context_engine/edges/signals/mapping_overlap.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvane::context_engine::edges::signals {

namespace {

constexpr std::size_t kOverlapSamples = 5;
constexpr double kMinJaccard = 0.1;
// The size filter only ever skips pairs that cannot reach kMinJaccard; it uses a threshold a
// hair lower so that a quotient rounded to exactly 0.1 is never filtered out. The final test is
// the exact one.
constexpr double kFilterJaccard = kMinJaccard - 1e-9;

class OverlapPass final : public signal::SignalPass {
 public:
  explicit OverlapPass(const signal::SignalContext& context) : context_(context) {
    const std::size_t count = context.nodes.size();
    sets_.assign(count, nullptr);
    files_.resize(count);
    std::unordered_map<std::string_view, uint32_t> file_id;
    for (std::size_t i = 0; i < count; ++i) {
      auto found = context.node_files.find(context.nodes[i].id);
      if (found == context.node_files.end() || found->second.empty()) continue;
      sets_[i] = &found->second;
      auto& list = files_[i];
      list.reserve(found->second.size());
      for (const auto& path : found->second) {
        auto [at, fresh] = file_id.try_emplace(path, static_cast<uint32_t>(holders_.size()));
        if (fresh) holders_.emplace_back();
        holders_[at->second].push_back(static_cast<uint32_t>(i));
        list.push_back(at->second);
      }
    }
    shared_.assign(count, 0);
  }

  // Calls found(partner, shared files) for every partner of `source` sharing a file, of a size
  // the pair could pass with, in node order.
  template <typename Found>
  void partners(uint32_t source, Found&& found) const {
    if (!sets_[source]) return;
    const double size = static_cast<double>(sets_[source]->size());
    touched_.clear();
    for (uint32_t file : files_[source]) {
      for (uint32_t other : holders_[file]) {
        if (other == source) continue;
        if (shared_[other]++ == 0) touched_.push_back(other);
      }
    }
    std::sort(touched_.begin(), touched_.end());
    for (uint32_t other : touched_) {
      const uint64_t shared = shared_[other];
      shared_[other] = 0;
      const double other_size = static_cast<double>(sets_[other]->size());
      if (std::min(size, other_size) < kFilterJaccard * std::max(size, other_size)) continue;
      found(other, shared);
    }
  }

  // The candidate from `from` to `to`; the samples are the first shared files in the earlier
  // node's own order, so both directions carry the same evidence.
  signal::EdgeCandidate candidate(uint32_t from, uint32_t to, uint64_t shared, uint64_t union_count,
                                  double jaccard) const {
    const auto& first = *sets_[std::min(from, to)];
    const auto& second = *sets_[std::max(from, to)];
    nlohmann::json samples = nlohmann::json::array();
    for (const auto& path : first) {
      if (samples.size() == kOverlapSamples) break;
      if (second.contains(path)) samples.push_back(path);
    }
    signal::EdgeCandidate out;
    out.source_node_id = context_.nodes[from].id;
    out.target_node_id = context_.nodes[to].id;
    out.relation = signal::Relation::RelatedTo;
    out.score = jaccard;
    out.signal = MappingOverlapSignal::kName;
    out.evidence = nlohmann::json{{"intersection_count", shared},
                                  {"jaccard", jaccard},
                                  {"sample_shared_files", std::move(samples)},
                                  {"union_count", union_count}};
    return out;
  }

  // Calls passing(partner, shared, union, jaccard) for each partner the pair passes with.
  template <typename Passing>
  void passing_partners(uint32_t source, Passing&& passing) const {
    partners(source, [&](uint32_t other, uint64_t shared) {
      const uint64_t union_count = sets_[source]->size() + sets_[other]->size() - shared;
      const double jaccard = static_cast<double>(shared) / static_cast<double>(union_count);
      if (jaccard < kMinJaccard) return;
      passing(other, shared, union_count, jaccard);
    });
  }

  void emit(std::size_t begin, std::size_t end, bool, std::vector<signal::EdgeCandidate>& out) const override {
    for (std::size_t s = begin; s < end && s < sets_.size(); ++s) {
      const auto source = static_cast<uint32_t>(s);
      passing_partners(source, [&](uint32_t other, uint64_t shared, uint64_t union_count, double jaccard) {
        out.push_back(candidate(source, other, shared, union_count, jaccard));
      });
    }
  }

  std::size_t count() const { return sets_.size(); }

 private:
  const signal::SignalContext& context_;
  std::vector<const std::unordered_set<std::string>*> sets_;  // by node position; null without files
  std::vector<std::vector<uint32_t>> files_;                  // each node's file ids
  std::vector<std::vector<uint32_t>> holders_;                // each file's nodes, in node order
  // Scratch of one source's count (emit runs on one thread at a time).
  mutable std::vector<uint64_t> shared_;
  mutable std::vector<uint32_t> touched_;
};

}  // namespace

signal::PreparedSignal MappingOverlapSignal::prepare(const signal::SignalContext& context) const {
  signal::PreparedSignal prepared;
  prepared.pass = std::make_unique<OverlapPass>(context);
  return prepared;
}

signal::SignalResult MappingOverlapSignal::evaluate(const signal::SignalContext& context) const {
  signal::SignalResult result;
  if (context.nodes.empty() || context.node_files.empty()) return result;
  const OverlapPass pass(context);
  // Grouped by the earlier node, then by the later one, the earlier's direction first.
  for (uint32_t i = 0; i < pass.count(); ++i) {
    pass.passing_partners(i, [&](uint32_t j, uint64_t shared, uint64_t union_count, double jaccard) {
      if (j < i) return;
      result.candidates.push_back(pass.candidate(i, j, shared, union_count, jaccard));
      result.candidates.push_back(pass.candidate(j, i, shared, union_count, jaccard));
    });
  }
  return result;
}

}  // namespace quorvane::context_engine::edges::signals
