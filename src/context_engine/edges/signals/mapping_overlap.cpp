#include "context_engine/edges/signals/mapping_overlap.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvane::context_engine::edges::signals {

namespace {

constexpr std::size_t kOverlapSamples = 5;
constexpr double kMinJaccard = 0.1;
// The filters below only ever skip pairs that cannot reach kMinJaccard; they use a threshold a
// hair lower so that a quotient rounded to exactly 0.1 is never filtered out. The final test is
// the exact one.
constexpr double kFilterJaccard = kMinJaccard - 1e-9;

struct Pair {
  uint32_t first;   // node position, first < second
  uint32_t second;
  uint64_t shared;
  uint64_t union_count;
  double jaccard;
};

}  // namespace

signal::SignalResult MappingOverlapSignal::evaluate(const signal::SignalContext& context) const {
  signal::SignalResult result;
  if (context.nodes.empty() || context.node_files.empty()) return result;

  // The file set of each active node, by position.
  const std::size_t count = context.nodes.size();
  std::vector<const std::unordered_set<std::string>*> sets(count, nullptr);
  std::vector<uint32_t> mapped;  // positions with a non-empty set
  for (std::size_t i = 0; i < count; ++i) {
    auto found = context.node_files.find(context.nodes[i].id);
    if (found == context.node_files.end() || found->second.empty()) continue;
    sets[i] = &found->second;
    mapped.push_back(static_cast<uint32_t>(i));
  }
  if (mapped.size() < 2) return result;

  // Every file gets a rank, the rarest first (fewest governing nodes), and each set becomes the
  // ascending list of its ranks.
  std::unordered_map<std::string_view, uint32_t> file_id;
  std::vector<uint32_t> governing;
  for (uint32_t i : mapped) {
    for (const auto& path : *sets[i]) {
      auto [at, fresh] = file_id.try_emplace(path, static_cast<uint32_t>(governing.size()));
      if (fresh) governing.push_back(0);
      ++governing[at->second];
    }
  }
  std::vector<uint32_t> by_rarity(governing.size());
  for (uint32_t f = 0; f < by_rarity.size(); ++f) by_rarity[f] = f;
  std::sort(by_rarity.begin(), by_rarity.end(),
            [&](uint32_t a, uint32_t b) { return std::tie(governing[a], a) < std::tie(governing[b], b); });
  std::vector<uint32_t> rank(governing.size());
  for (uint32_t r = 0; r < by_rarity.size(); ++r) rank[by_rarity[r]] = r;
  std::vector<std::vector<uint32_t>> ranks(count);
  for (uint32_t i : mapped) {
    auto& list = ranks[i];
    list.reserve(sets[i]->size());
    for (const auto& path : *sets[i]) list.push_back(rank[file_id.find(path)->second]);
    std::sort(list.begin(), list.end());
  }
  file_id.clear();

  // A pair is looked at from its smaller node (by size, then position). Two filters bound
  // the pairs looked at by those that can pass, without missing one:
  // - size: jaccard <= |smaller| / |larger|, so a larger node more than ten times the size
  //   of the smaller cannot pass;
  // - prefix: a pair passing shares at least ceil(0.1 |smaller|) files, so it shares one of
  //   the smaller node's |smaller| - ceil(0.1 |smaller|) + 1 rarest files. Only those are
  //   probed, and rare files have few governors.
  // The inverted lists hold every node governing a file, in (size, position) order, so the
  // partners of the right size are one contiguous run of each list.
  std::vector<uint32_t> order = mapped;
  const auto size_of = [&](uint32_t i) { return ranks[i].size(); };
  const auto before = [&](uint32_t a, uint32_t b) { return std::pair{size_of(a), a} < std::pair{size_of(b), b}; };
  std::sort(order.begin(), order.end(), before);
  std::vector<std::vector<uint32_t>> holders(governing.size());
  for (uint32_t r = 0; r < holders.size(); ++r) holders[r].reserve(governing[by_rarity[r]]);
  for (uint32_t i : order) {
    for (uint32_t r : ranks[i]) holders[r].push_back(i);
  }

  std::vector<Pair> pairs;
  std::vector<uint32_t> seen(count, 0);
  std::vector<uint32_t> partners;
  for (uint32_t x : order) {
    const std::size_t size = size_of(x);
    // A passing pair with a partner at least this size shares at least 2t/(1+t) of this set.
    const auto needed = static_cast<std::size_t>(
        std::ceil(2.0 * kFilterJaccard / (1.0 + kFilterJaccard) * static_cast<double>(size)));
    const std::size_t prefix = size - std::max<std::size_t>(needed, 1) + 1;
    const auto largest = static_cast<std::size_t>(std::floor(static_cast<double>(size) / kFilterJaccard));
    partners.clear();
    for (std::size_t k = 0; k < prefix; ++k) {
      const auto& list = holders[ranks[x][k]];
      for (auto at = std::upper_bound(list.begin(), list.end(), x, before); at != list.end(); ++at) {
        if (size_of(*at) > largest) break;
        if (seen[*at] == x + 1) continue;
        seen[*at] = x + 1;
        partners.push_back(*at);
      }
    }
    // The exact count: each of the smaller node's files looked up in the larger node's set.
    for (uint32_t y : partners) {
      const auto& small = *sets[x];
      const auto& large = *sets[y];
      uint64_t shared = 0;
      for (const auto& path : small) shared += large.contains(path) ? 1 : 0;
      const uint64_t union_count = small.size() + large.size() - shared;
      const double jaccard = static_cast<double>(shared) / static_cast<double>(union_count);
      if (jaccard < kMinJaccard) continue;
      pairs.push_back(Pair{std::min(x, y), std::max(x, y), shared, union_count, jaccard});
    }
  }
  ranks.clear();
  holders.clear();

  // Grouped by the first node in node order, then by the second.
  std::sort(pairs.begin(), pairs.end(),
            [](const Pair& a, const Pair& b) { return std::pair{a.first, a.second} < std::pair{b.first, b.second}; });
  result.candidates.reserve(pairs.size() * 2);
  for (const Pair& pair : pairs) {
    // The samples are the first shared files in the earlier node's own order.
    nlohmann::json samples = nlohmann::json::array();
    const auto& other = *sets[pair.second];
    for (const auto& path : *sets[pair.first]) {
      if (samples.size() == kOverlapSamples) break;
      if (other.contains(path)) samples.push_back(path);
    }
    nlohmann::json evidence{{"intersection_count", pair.shared},
                            {"jaccard", pair.jaccard},
                            {"sample_shared_files", std::move(samples)},
                            {"union_count", pair.union_count}};
    for (const auto& [from, to] : {std::pair{pair.first, pair.second}, std::pair{pair.second, pair.first}}) {
      signal::EdgeCandidate& candidate = result.candidates.emplace_back();
      candidate.source_node_id = context.nodes[from].id;
      candidate.target_node_id = context.nodes[to].id;
      candidate.relation = signal::Relation::RelatedTo;
      candidate.score = pair.jaccard;
      candidate.signal = kName;
      candidate.evidence = from == pair.first ? evidence : std::move(evidence);
    }
  }
  return result;
}

}  // namespace quorvane::context_engine::edges::signals
