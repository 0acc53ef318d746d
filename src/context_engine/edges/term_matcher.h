// Many byte strings found in one pass over a text (Aho–Corasick).
//
// A TermMatcher is built once from a list of non-empty terms and then reports, for any text,
// every occurrence of every term, overlapping ones included, in order of their end position
// (so the occurrences of one term come in order of their start). The pass costs one table step
// per byte of the text plus one call per occurrence, however many terms there are. Matching is
// byte for byte: callers fold case beforehand. Transitions are kept as a full table over the
// byte classes the terms use while that table stays within kDenseBudget entries; a larger set
// of terms keeps sparse transitions with failure links, which is still linear in the text.
// Empty terms are never reported. A built matcher is read-only and may be shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::context_engine::edges::term_matcher {

class TermMatcher {
 public:
  static constexpr std::size_t kDenseBudget = std::size_t{8} << 20;

  explicit TermMatcher(const std::vector<std::string>& terms, std::size_t dense_budget = kDenseBudget);

  // Calls found(term index, start byte offset) for each occurrence.
  template <typename Found>
  void scan(std::string_view text, Found&& found) const {
    int32_t state = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
      state = step(state, static_cast<unsigned char>(text[at]));
      for (int32_t out = term_of_[state] >= 0 ? state : out_link_[state]; out >= 0; out = out_link_[out]) {
        const auto term = static_cast<std::size_t>(term_of_[out]);
        found(term, at + 1 - lengths_[term]);
      }
    }
  }

  std::size_t state_count() const { return term_of_.size(); }
  bool dense() const { return !table_.empty(); }

 private:
  int32_t step(int32_t state, unsigned char byte) const {
    if (!table_.empty()) return table_[static_cast<std::size_t>(state) * classes_ + class_of_[byte]];
    while (true) {
      if (int32_t next = child(state, byte); next >= 0) return next;
      if (state == 0) return 0;
      state = fail_[state];
    }
  }
  int32_t child(int32_t state, unsigned char byte) const;

  std::vector<std::size_t> lengths_;
  // The trie: children of a state are edges_[first_[s] .. first_[s + 1]), sorted by byte.
  std::vector<uint32_t> first_;
  std::vector<std::pair<unsigned char, int32_t>> edges_;
  std::vector<int32_t> fail_;
  std::vector<int32_t> term_of_;   // the term ending at a state, or -1
  std::vector<int32_t> out_link_;  // the nearest state down the failure chain that ends a term, or -1
  // The dense form: one row per state, one column per byte class.
  std::vector<uint8_t> class_of_;
  std::size_t classes_ = 0;
  std::vector<int32_t> table_;
};

}  // namespace quorvane::context_engine::edges::term_matcher
