/*
 * Turns a signal that evaluates everything at once into one that hands out candidates by source
 * range. The default prepare evaluates once and gives the candidates to a SplitResult, which
 * indexes them by source position for emit to search. evaluate_prepared goes the other way and
 * drains a whole pass, so a signal whose evaluate calls it must override prepare, or the two would
 * call each other without end.
 */
#include "context_engine/edges/signal.h"

#include <algorithm>
#include <utility>

namespace quorvane::context_engine::edges::signal {

namespace {

// The candidates of one evaluation with the position of each one's source among the active
// nodes (the others after them): a batch hands out its sources' candidates in the order the
// signal gave them.
class SplitResult final : public SignalPass {
 public:
  SplitResult(const SignalContext& context, std::vector<EdgeCandidate> candidates)
      : candidates_(std::move(candidates)), rest_(context.nodes.size()) {
    std::unordered_map<std::string_view, std::size_t> position;
    position.reserve(context.nodes.size());
    for (std::size_t i = 0; i < context.nodes.size(); ++i) position.emplace(context.nodes[i].id, i);
    by_source_.reserve(candidates_.size());
    for (std::size_t i = 0; i < candidates_.size(); ++i) {
      // A source that is no active node gets rest_, one past the last position: 3 with three
      // nodes.
      auto found = position.find(candidates_[i].source_node_id);
      by_source_.emplace_back(found == position.end() ? rest_ : found->second, i);
    }
    std::sort(by_source_.begin(), by_source_.end());
  }

  void emit(std::size_t begin, std::size_t end, bool rest, std::vector<EdgeCandidate>& out) const override {
    std::vector<std::size_t> picked;
    const auto pick = [&](std::size_t from, std::size_t to) {
      // Index 0 makes this the smallest pair for the position, so the search lands on its first
      // candidate.
      auto at = std::lower_bound(by_source_.begin(), by_source_.end(), std::pair{from, std::size_t{0}});
      for (; at != by_source_.end() && at->first < to; ++at) picked.push_back(at->second);
    };
    // Clamping keeps the rest bucket out of plain ranges: with three nodes, [0, 256) becomes [0,
    // 3), and position 3 goes out only through `rest`.
    pick(std::min(begin, rest_), std::min(end, rest_));
    if (rest) pick(rest_, rest_ + 1);
    // The picks are grouped by source here; sorting the indexes restores the signal's own order.
    std::sort(picked.begin(), picked.end());
    for (std::size_t i : picked) out.push_back(candidates_[i]);
  }

 private:
  std::vector<EdgeCandidate> candidates_;
  std::size_t rest_;
  std::vector<std::pair<std::size_t, std::size_t>> by_source_;  // (source position, index), sorted
};

}  // namespace

std::string_view relation_text(Relation relation) {
  return relation == Relation::DependsOn ? "depends_on" : "related_to";
}

PreparedSignal Signal::prepare(const SignalContext& context) const {
  SignalResult result = evaluate(context);
  PreparedSignal prepared;
  prepared.errors = std::move(result.errors);
  prepared.pass = std::make_unique<SplitResult>(context, std::move(result.candidates));
  return prepared;
}

SignalResult evaluate_prepared(const Signal& signal, const SignalContext& context) {
  PreparedSignal prepared = signal.prepare(context);
  SignalResult result;
  result.errors = std::move(prepared.errors);
  prepared.pass->emit(0, context.nodes.size(), true, result.candidates);
  return result;
}

}  // namespace quorvane::context_engine::edges::signal
