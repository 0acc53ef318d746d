#include "context_engine/edges/signals/mapping_overlap.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvane::context_engine::edges::signals {

namespace {

constexpr std::size_t kOverlapSamples = 5;
constexpr double kMinJaccard = 0.1;

struct Overlap {
  uint64_t shared = 0;
  std::vector<std::string_view> samples;
};

}  // namespace

signal::SignalResult MappingOverlapSignal::evaluate(const signal::SignalContext& context) const {
  signal::SignalResult result;
  if (context.nodes.empty() || context.node_files.empty()) return result;

  // The file set of each active node, by position, and for every file the positions of the
  // nodes that govern it, ascending.
  const std::size_t count = context.nodes.size();
  std::vector<const std::unordered_set<std::string>*> sets(count, nullptr);
  std::unordered_map<std::string_view, std::vector<uint32_t>> governors;
  for (std::size_t i = 0; i < count; ++i) {
    auto found = context.node_files.find(context.nodes[i].id);
    if (found == context.node_files.end() || found->second.empty()) continue;
    sets[i] = &found->second;
    for (const auto& path : found->second) governors[path].push_back(static_cast<uint32_t>(i));
  }

  std::unordered_map<uint32_t, Overlap> overlaps;
  std::vector<uint32_t> partners;
  for (std::size_t i = 0; i < count; ++i) {
    if (!sets[i]) continue;
    overlaps.clear();
    partners.clear();
    for (const auto& path : *sets[i]) {
      const auto& list = governors.find(path)->second;
      // Only later nodes: each unordered pair is met from its earlier node.
      for (auto at = std::upper_bound(list.begin(), list.end(), static_cast<uint32_t>(i)); at != list.end(); ++at) {
        auto [entry, fresh] = overlaps.try_emplace(*at);
        if (fresh) partners.push_back(*at);
        ++entry->second.shared;
        if (entry->second.samples.size() < kOverlapSamples) entry->second.samples.push_back(path);
      }
    }
    std::sort(partners.begin(), partners.end());
    for (uint32_t j : partners) {
      const Overlap& overlap = overlaps[j];
      const uint64_t union_count = sets[i]->size() + sets[j]->size() - overlap.shared;
      const double jaccard = static_cast<double>(overlap.shared) / static_cast<double>(union_count);
      if (jaccard < kMinJaccard) continue;
      nlohmann::json samples = nlohmann::json::array();
      for (auto path : overlap.samples) samples.push_back(std::string(path));
      const nlohmann::json evidence{{"intersection_count", overlap.shared},
                                    {"jaccard", jaccard},
                                    {"sample_shared_files", std::move(samples)},
                                    {"union_count", union_count}};
      for (const auto& [from, to] : {std::pair{i, std::size_t{j}}, std::pair{std::size_t{j}, i}}) {
        signal::EdgeCandidate candidate;
        candidate.source_node_id = context.nodes[from].id;
        candidate.target_node_id = context.nodes[to].id;
        candidate.relation = signal::Relation::RelatedTo;
        candidate.score = jaccard;
        candidate.signal = kName;
        candidate.evidence = evidence;
        result.candidates.push_back(std::move(candidate));
      }
    }
  }
  return result;
}

}  // namespace quorvane::context_engine::edges::signals
