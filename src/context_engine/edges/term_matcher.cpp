/*
 * Builds an automaton that finds many terms in one pass over a text, in the manner of
 * Aho-Corasick. The constructor grows a trie, flattens it into sorted edges, adds failure and
 * output links and, if the budget allows, a dense transition table. Each step reads what the one
 * before it filled in, so their order matters.
 */
#include "context_engine/edges/term_matcher.h"

#include <algorithm>
#include <array>
#include <deque>
#include <map>

namespace quorvane::context_engine::edges::term_matcher {

TermMatcher::TermMatcher(const std::vector<std::string>& terms, std::size_t dense_budget) {
  lengths_.reserve(terms.size());
  for (const auto& term : terms) lengths_.push_back(term.size());

  // The trie, built with ordered child maps, then flattened.
  std::vector<std::map<unsigned char, int32_t>> children(1);
  std::vector<int32_t> term_of(1, -1);
  for (std::size_t t = 0; t < terms.size(); ++t) {
    // An empty term would mark the root as a match. It is skipped but keeps its place in lengths_,
    // so term indexes still line up.
    if (terms[t].empty()) continue;
    int32_t state = 0;
    for (char c : terms[t]) {
      const auto byte = static_cast<unsigned char>(c);
      auto found = children[state].find(byte);
      if (found == children[state].end()) {
        const auto next = static_cast<int32_t>(children.size());
        children[state].emplace(byte, next);
        children.emplace_back();
        term_of.push_back(-1);
        state = next;
      } else {
        state = found->second;
      }
    }
    // A term given twice is reported under its first index.
    if (term_of[state] < 0) term_of[state] = static_cast<int32_t>(t);
  }

  const std::size_t states = children.size();
  // The extra last entry closes the final state's range, letting child() read first_[state + 1]
  // for any state.
  first_.assign(states + 1, 0);
  for (std::size_t s = 0; s < states; ++s) {
    first_[s] = static_cast<uint32_t>(edges_.size());
    for (const auto& [byte, next] : children[s]) edges_.emplace_back(byte, next);
  }
  first_[states] = static_cast<uint32_t>(edges_.size());
  term_of_ = std::move(term_of);

  // Failure and output links, breadth first.
  fail_.assign(states, 0);
  out_link_.assign(states, -1);
  std::deque<int32_t> queue;
  for (const auto& [byte, next] : children[0]) queue.push_back(next);
  while (!queue.empty()) {
    const int32_t state = queue.front();
    queue.pop_front();
    for (const auto& [byte, next] : children[state]) {
      // Finds the longest proper suffix of the new state that is also in the trie. With the terms
      // "she" and "he", the state for "she" fails to the one for "he", and its output link points
      // there too.
      int32_t f = fail_[state];
      int32_t target = -1;
      while (true) {
        target = child(f, byte);
        if (target >= 0 || f == 0) break;
        f = fail_[f];
      }
      fail_[next] = (target >= 0 && target != next) ? target : 0;
      const int32_t via = fail_[next];
      out_link_[next] = term_of_[via] >= 0 ? via : out_link_[via];
      queue.push_back(next);
    }
  }

  // Byte classes: every byte used by a term gets its own, all others share class 0.
  std::array<bool, 256> used{};
  for (const auto& [byte, next] : edges_) used[byte] = true;
  class_of_.assign(256, 0);
  classes_ = 1;
  for (std::size_t b = 0; b < 256; ++b) {
    if (used[b]) class_of_[b] = static_cast<uint8_t>(classes_++);
  }
  // With all 256 bytes in use, the class numbers would no longer fit in uint8_t. The terms "ab"
  // and "bc" need 5 states times 4 classes, 20 cells; a smaller budget leaves table_ empty.
  if (classes_ > 256 || states * classes_ > dense_budget) return;
  std::array<int, 256> byte_of_class{};
  for (std::size_t b = 0; b < 256; ++b) {
    if (used[b]) byte_of_class[class_of_[b]] = static_cast<int>(b);
  }
  std::vector<int32_t> table(states * classes_, 0);
  // Breadth first, so a state's failure row is complete before the state's own.
  std::vector<int32_t> order;
  order.reserve(states);
  order.push_back(0);
  for (std::size_t i = 0; i < order.size(); ++i) {
    for (const auto& [byte, next] : children[order[i]]) order.push_back(next);
  }
  for (const int32_t state : order) {
    const std::size_t row = static_cast<std::size_t>(state) * classes_;
    for (std::size_t c = 1; c < classes_; ++c) {
      const auto byte = static_cast<unsigned char>(byte_of_class[c]);
      const int32_t next = child(state, byte);
      if (next >= 0) {
        table[row + c] = next;
      } else {
        // Copying the failure state's entry saves walking the links later: for "ab" and "bc",
        // state "ab" on byte c goes straight to "bc".
        table[row + c] = state == 0 ? 0 : table[static_cast<std::size_t>(fail_[state]) * classes_ + c];
      }
    }
    // Class 0 bytes appear in no term: every state falls back to the root.
    table[row] = 0;
  }
  table_ = std::move(table);
}

// The binary search relies on each state's edges being sorted by byte, which the ordered child
// maps ensure. Returns -1 when there is no such edge.
int32_t TermMatcher::child(int32_t state, unsigned char byte) const {
  const auto begin = edges_.begin() + first_[state];
  const auto end = edges_.begin() + first_[state + 1];
  const auto found = std::lower_bound(begin, end, byte, [](const auto& edge, unsigned char b) { return edge.first < b; });
  return (found != end && found->first == byte) ? found->second : -1;
}

}  // namespace quorvane::context_engine::edges::term_matcher
