/*
 * Checks a matcher that reports the occurrences of many terms in one scan, by comparing it with a
 * plain search for one term after another. Both sides yield pairs of term index and start offset.
 * The comparisons run with the dense budget and with a budget of zero, so both internal forms must
 * give the same hits.
 */
#include "context_engine/edges/term_matcher.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::context_engine::edges::term_matcher {
namespace {

using Hits = std::set<std::pair<std::size_t, std::size_t>>;

// The set hides the order of the hits and repeated reports of one hit; the order has its own test
// below.
Hits scan_all(const TermMatcher& matcher, std::string_view text) {
  Hits hits;
  matcher.scan(text, [&](std::size_t term, std::size_t start) { hits.emplace(term, start); });
  return hits;
}

// Every occurrence of every term by plain search.
Hits naive(const std::vector<std::string>& terms, std::string_view text) {
  Hits hits;
  for (std::size_t t = 0; t < terms.size(); ++t) {
    // Plain find would match an empty term at every position, whereas the matcher must report
    // none.
    if (terms[t].empty()) continue;
    // A repeated term is reported under its first index.
    bool repeated = false;
    for (std::size_t u = 0; u < t; ++u) repeated = repeated || terms[u] == terms[t];
    if (repeated) continue;
    // Moving on by one byte, not by the term's length, keeps overlapping hits: "aa" in "aaaa"
    // starts at 0, 1 and 2.
    for (std::size_t at = text.find(terms[t]); at != std::string_view::npos; at = text.find(terms[t], at + 1)) {
      hits.emplace(t, at);
    }
  }
  return hits;
}

TEST(EdgeTermMatcherTest, FindsOverlappingAndNestedTermsInBothForms) {
  const std::vector<std::string> terms = {"he", "she", "his", "hers", "", "ledger", "ledger entry", "he",
                                          "gr\xC3\xBC\xC3\x9F" "e"};
  const std::string text = "ushers and his ledger entry; ledgers. gr\xC3\xBC\xC3\x9F" "e she";
  for (std::size_t budget : {TermMatcher::kDenseBudget, std::size_t{0}}) {
    const TermMatcher matcher(terms, budget);
    EXPECT_EQ(matcher.dense(), budget != 0);
    EXPECT_EQ(scan_all(matcher, text), naive(terms, text)) << "budget " << budget;
  }
}

TEST(EdgeTermMatcherTest, AgreesWithPlainSearchOnRandomTexts) {
  std::mt19937 random(7);
  auto word = [&](std::size_t max_len) {
    std::string out;
    const std::size_t len = 1 + random() % max_len;
    // So few letters make nested, overlapping and repeated terms frequent.
    for (std::size_t i = 0; i < len; ++i) out.push_back("ab c\n"[random() % 5]);
    return out;
  };
  for (int round = 0; round < 50; ++round) {
    std::vector<std::string> terms;
    for (int i = 0; i < 12; ++i) terms.push_back(word(5));
    const std::string text = word(300);
    for (std::size_t budget : {TermMatcher::kDenseBudget, std::size_t{0}}) {
      const TermMatcher matcher(terms, budget);
      ASSERT_EQ(scan_all(matcher, text), naive(terms, text)) << "round " << round << " budget " << budget;
    }
  }
}

TEST(EdgeTermMatcherTest, OccurrencesOfOneTermComeInStartOrder) {
  const TermMatcher matcher({"aa", "a"});
  std::vector<std::size_t> starts_of_aa;
  matcher.scan("aaaa", [&](std::size_t term, std::size_t start) {
    // Only the starts of "aa" are kept, so nothing is asserted about how hits of different terms
    // interleave.
    if (term == 0) starts_of_aa.push_back(start);
  });
  EXPECT_EQ(starts_of_aa, (std::vector<std::size_t>{0, 1, 2}));
}

}  // namespace
}  // namespace quorvane::context_engine::edges::term_matcher
