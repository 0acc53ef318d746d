/*
 * Checks the three signals that propose edges between context nodes: words of one node's text that
 * name another, files two nodes share, and topology edges that run between their files. Tests
 * build a context in memory; for the text and topology signals, with_evidence then adds what the
 * database holds, and the signal turns the result into scored candidates with JSON evidence and a
 * list of errors. The overlap signal needs no database evidence and is also compared with a plain
 * all-pairs reference on seeded random graphs. Expected scores are written out as formulas or
 * exact fractions, so a change to a weight, cap or threshold shows up here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "context_engine/edges/signals/content_reference.h"
#include "context_engine/edges/signals/mapping_overlap.h"
#include "context_engine/edges/signals/topology_bridge.h"
#include "context_engine/edges/signal_context.h"
#include "db/graph_fixture.h"

namespace quorvane::context_engine::edges::signals {
namespace {

using nlohmann::json;
using signal::EdgeCandidate;
using signal::SignalContext;

// Sets only the fields the tests vary; the others keep the defaults of ContextNode.
db::context_node::ContextNode ctx_node(const std::string& id, const std::string& name, const std::string& content = "",
                                       const std::string& scope_name = "") {
  db::context_node::ContextNode node;
  node.id = id;
  node.name = name;
  node.scope_name = scope_name;
  node.content = content;
  return node;
}

// Candidates by "source>target".
std::map<std::string, EdgeCandidate> by_pair(const std::vector<EdgeCandidate>& candidates) {
  std::map<std::string, EdgeCandidate> out;
  for (const auto& c : candidates) {
    // emplace keeps the first candidate of a pair, so a second one is reported here instead of
    // silently replacing it.
    EXPECT_TRUE(out.emplace(c.source_node_id + ">" + c.target_node_id, c).second) << "pair twice";
  }
  return out;
}

class EdgeSignalsTest : public testing::GraphTest {
 protected:
  void SetUp() override {
    GraphTest::SetUp();
    // Leaves the table without rows, so the synonyms a test sees are those it adds through
    // synonym().
    ASSERT_TRUE(conn.exec("DELETE FROM taxonomy_entry"));
  }
  // Runs the text signal on fresh database evidence. A caller that passes no error list thereby
  // demands that there are no errors; one that passes a list gets them to check itself.
  std::vector<EdgeCandidate> mentions(const SignalContext& context, std::vector<std::string>* errors = nullptr) {
    const ContentReferenceSignal signal;
    auto result = signal.evaluate(with_evidence(context));
    for (const auto& c : result.candidates) {
      EXPECT_EQ(c.signal, "content_reference");
      EXPECT_EQ(c.relation, signal::Relation::DependsOn);
    }
    if (errors) *errors = result.errors;
    else EXPECT_TRUE(result.errors.empty());
    return result.candidates;
  }
  // The context with the topology edges and synonyms of the database, as a run reads them.
  SignalContext with_evidence(SignalContext context) {
    // The context came by value, so the caller's copy stays without evidence. A test can call
    // again after adding synonyms or dropping a table, and the new state of the database is read.
    signal_context::read_signal_evidence(conn, "p1", context);
    return context;
  }
  // Words stored under one canonical value are synonyms of each other; the canonical value need
  // not be the name of a node.
  void synonym(const std::string& canonical, const std::string& word) {
    ASSERT_TRUE(conn.execute("INSERT INTO taxonomy_entry (project_id, canonical, synonym) VALUES ('p1', ?1, ?2)",
                             canonical, word));
  }
};

TEST_F(EdgeSignalsTest, ContentReferenceSingleMentionEvidence) {
  SignalContext context;
  context.nodes = {ctx_node("a", "Ledger"), ctx_node("b", "Poster", "Posts entries to the ledger."),
                   ctx_node("c", "Unrelated", "nothing here")};
  auto found = mentions(context);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].source_node_id, "b");
  EXPECT_EQ(found[0].target_node_id, "a");
  // One mention of weight 1 gives 0.25 * log2(1 + 1) = 0.25.
  EXPECT_DOUBLE_EQ(found[0].score, 0.25);
  // The text can be compared literally because nlohmann::json keeps object keys sorted by default.
  EXPECT_EQ(found[0].evidence.dump(),
            R"({"damped_terms":[{"targets":1,"term":"ledger","weight":1.0}],"direct_mentions":1,)"
            R"("matched_terms":["ledger"],"mention_count":1,)"
            R"("sample_excerpts":[{"excerpt":"Posts entries to the ledger.","line":1}],"synonym_mentions":0})");
}

TEST_F(EdgeSignalsTest, ContentReferenceCountsWholeWordsOnly) {
  struct Case {
    const char* label;
    std::string content;
    uint64_t direct;
    std::string excerpt;
    int64_t line;
  };
  // A hyphen ends a word and an underscore does not, so "ledger-entry" counts and "ledger_id" does
  // not. Lines end at the newline alone, which leaves the carriage return in the third line's
  // excerpt. An empty excerpt means the excerpt is not checked.
  const std::vector<Case> cases = {
      {"case and hyphen", "LEDGER and ledger-entry", 2, "LEDGER and ledger-entry", 1},
      {"longer words", "ledgers ledger_id xledger", 0, "", 0},
      // The excerpt is where the plain text first occurs, inside a longer word or not.
      {"first plain occurrence", "ledgers\nsee ledger", 1, "ledgers", 1},
      {"third line", "one\r\ntwo\nthe ledger\r\nfour", 1, "the ledger\r", 3},
      {"twelve", std::string("ledger ledger ledger ledger ledger ledger ledger ledger ledger ledger ledger ledger"), 12,
       "", 1},
  };
  for (const auto& c : cases) {
    SignalContext context;
    context.nodes = {ctx_node("a", "Ledger"), ctx_node("b", "B", c.content)};
    auto found = mentions(context);
    if (c.direct == 0) {
      // Without a mention there is no candidate at all, not one with score zero, so the checks on
      // found[0] must be skipped.
      EXPECT_TRUE(found.empty()) << c.label;
      continue;
    }
    ASSERT_EQ(found.size(), 1u) << c.label;
    EXPECT_EQ(found[0].evidence["direct_mentions"], c.direct) << c.label;
    // The raw count stays in direct_mentions while mention_count stops at 8: twelve mentions are
    // reported as 12 and 8.
    EXPECT_EQ(found[0].evidence["mention_count"], std::min<uint64_t>(c.direct, 8)) << c.label;
    // Two mentions give 0.25 * log2(3), about 0.40; twelve are capped at 8 and give 0.25 *
    // log2(9), about 0.79.
    EXPECT_DOUBLE_EQ(found[0].score, std::min(0.25 * std::log2(1.0 + std::min<double>(c.direct, 8)), 1.0)) << c.label;
    if (!c.excerpt.empty()) {
      EXPECT_EQ(found[0].evidence["sample_excerpts"], json::array({{{"excerpt", c.excerpt}, {"line", c.line}}}))
          << c.label;
    }
  }
}

TEST_F(EdgeSignalsTest, ContentReferenceExcerptsNeverBreakCharacters) {
  // "İ" (2 bytes) lower-cases to 3 bytes, so offsets in the lower-cased text run ahead of the
  // stored text: past a line's end, past the whole text, or into a character.
  const std::string dotted = "\xC4\xB0";
  // Twelve of them take 24 bytes as stored and 36 in lower case, so later offsets run 12 bytes
  // ahead.
  std::string many;
  for (int i = 0; i < 12; ++i) many += dotted;
  std::string long_line;
  for (int i = 0; i < 200; ++i) long_line += "\xC3\xA9";  // "é"
  struct Case {
    const char* label;
    std::string content;
    std::string excerpt;
    int64_t line;
  };
  // In the second case "ledger" starts at byte 25 of a 31-byte text but at byte 37 once
  // lower-cased. The limit of 160 counts characters, not bytes: 160 times the two-byte "é" is 320
  // bytes, and in the last case the 12 dotted letters leave room for 148 of them. The cut may
  // leave the matched word itself outside the excerpt.
  const std::vector<Case> cases = {
      {"line after", many + "\n" + many + "\nsee the ledger", "see the ledger", 3},
      {"same line, offset past the end", many + " ledger", many + " ledger", 1},
      {"cut at 160 characters", long_line + " ledger", long_line.substr(0, 320), 1},
      {"cut after a grown prefix", many + long_line + " ledger", many + long_line.substr(0, 2 * (160 - 12)), 1},
  };
  for (const auto& c : cases) {
    SignalContext context;
    context.nodes = {ctx_node("a", "Ledger"), ctx_node("b", "B", c.content)};
    auto found = mentions(context);
    ASSERT_EQ(found.size(), 1u) << c.label;
    const json excerpt = found[0].evidence["sample_excerpts"][0];
    EXPECT_EQ(excerpt["line"], c.line) << c.label;
    EXPECT_EQ(excerpt["excerpt"], c.excerpt) << c.label;
    // Dumping fails on a broken character.
    EXPECT_NO_THROW((void)found[0].evidence.dump()) << c.label;
  }
}

TEST_F(EdgeSignalsTest, ContentReferenceSharedNamesAndSynonymsWeighLess) {
  SignalContext shared;
  // The second node's name differs in case and surrounding spaces, and its scope repeats it. It
  // must still come down to the one term "ledger", shared by two targets and not counted twice for
  // the second.
  shared.nodes = {ctx_node("a", "Ledger"), ctx_node("d", " ledger ", "", "Ledger"),
                  ctx_node("b", "B", "ledger, ledger and ledger")};
  auto pairs = by_pair(mentions(shared));
  ASSERT_EQ(pairs.size(), 2u);
  for (const char* key : {"b>a", "b>d"}) {
    const auto& c = pairs.at(key);
    // Three mentions at weight 1/2 make 1.5, so the score is 0.25 * log2(1 + 1.5), about 0.33;
    // mention_count shows the 1.5 rounded to 2.
    EXPECT_DOUBLE_EQ(c.score, 0.25 * std::log2(2.5)) << key;
    EXPECT_EQ(c.evidence["mention_count"], 2) << key;
    EXPECT_EQ(c.evidence["damped_terms"], json::array({{{"targets", 2}, {"term", "ledger"}, {"weight", 0.5}}})) << key;
  }

  synonym("book", "ledger");
  // The capital and the trailing space are deliberate: the stored synonym must still match
  // "journal" in the text.
  synonym("book", "Journal ");
  SignalContext synonyms;
  synonyms.nodes = {ctx_node("a", "Ledger"), ctx_node("b", "B", "journal entries")};
  auto found = mentions(synonyms);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].target_node_id, "a");
  // A synonym mention weighs 0.25, giving 0.25 * log2(1.25), about 0.08. The candidate is proposed
  // even though the weighted count rounds down to a mention_count of 0.
  EXPECT_DOUBLE_EQ(found[0].score, 0.25 * std::log2(1.25));
  EXPECT_EQ(found[0].evidence["synonym_mentions"], 1);
  EXPECT_EQ(found[0].evidence["direct_mentions"], 0);
  EXPECT_EQ(found[0].evidence["mention_count"], 0);
  EXPECT_EQ(found[0].evidence["matched_terms"], json::array({"journal"}));

  // A node named Journal makes the term direct for itself and shared by two targets.
  synonyms.nodes.push_back(ctx_node("j", "Journal"));
  // The single word "journal" now supports two candidates: a direct mention for the new node and a
  // synonym mention for Ledger.
  auto both = by_pair(mentions(synonyms));
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both.at("b>j").evidence["direct_mentions"], 1);
  EXPECT_EQ(both.at("b>a").evidence["damped_terms"][0]["targets"], 2);
}

TEST_F(EdgeSignalsTest, ContentReferenceIgnoresItselfAndSurvivesAFailedLookup) {
  SignalContext context;
  // The first node names itself twice in its own text, which must not produce an edge from the
  // node to itself.
  context.nodes = {ctx_node("a", "Ledger", "the ledger rules the ledger"), ctx_node("b", "B", "a ledger")};
  auto found = mentions(context);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].source_node_id, "b");

  // The synonym lookups now fail, one for each of the two nodes. Each failure is reported as an
  // error, while matching by name goes on and still finds the mention.
  ASSERT_TRUE(conn.exec("DROP TABLE taxonomy_entry"));
  std::vector<std::string> errors;
  auto still = mentions(context, &errors);
  ASSERT_EQ(still.size(), 1u);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(errors[0].starts_with("content_reference taxonomy expand failed for 'Ledger': database error: "))
      << errors[0];
}

TEST_F(EdgeSignalsTest, ContentReferenceFiveTermsKeepThreeExcerptsAndDampedTerms) {
  // Listing the name as its own synonym must not turn it into a synonym mention: "ledger" and
  // "accounts" count as the 2 direct ones, and "book", "journal" and "register" as the 3 others.
  synonym("ledger", "ledger");
  synonym("ledger", "book");
  synonym("ledger", "journal");
  synonym("ledger", "register");
  SignalContext context;
  context.nodes = {ctx_node("a", "Ledger", "", "Accounts"),
                   ctx_node("b", "B", "ledger\naccounts\nbook\njournal\nregister")};
  auto found = mentions(context);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].evidence["matched_terms"].size(), 5u);
  // The excerpts and damped terms stop at three, while matched_terms keeps the five.
  EXPECT_EQ(found[0].evidence["sample_excerpts"].size(), 3u);
  EXPECT_EQ(found[0].evidence["damped_terms"].size(), 3u);
  EXPECT_EQ(found[0].evidence["direct_mentions"], 2);
  EXPECT_EQ(found[0].evidence["synonym_mentions"], 3);
}

// The order argument decides which nodes are active and in what sequence. An id that has files but
// is missing from it acts as an inactive node, and an id listed without files as an unmapped one.
SignalContext overlap_context(const std::map<std::string, std::vector<std::string>>& files,
                              const std::vector<std::string>& order) {
  SignalContext context;
  for (const auto& id : order) context.nodes.push_back(ctx_node(id, id));
  for (const auto& [id, list] : files) context.node_files[id] = {list.begin(), list.end()};
  return context;
}

std::vector<std::string> numbered(const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

TEST_F(EdgeSignalsTest, MappingOverlapScoresJaccardBothWaysInNodeOrder) {
  const MappingOverlapSignal signal;
  auto ten = numbered("f", 10);
  auto eleven = numbered("f", 11);
  struct Case {
    const char* label;
    std::map<std::string, std::vector<std::string>> files;
    std::vector<std::string> expected;  // "source>target" in order
    double score;
  };
  // With one shared file the union is 10 + 1 - 1 = 10, and 1/10 just passes; with eleven files
  // 1/11, about 0.09, does not. A score of -1 turns the score check off, because the pairs of that
  // case differ: 1/2 for those with a, 1 for b and c.
  const std::vector<Case> cases = {
      {"exactly 0.1", {{"a", ten}, {"b", {"f3"}}}, {"a>b", "b>a"}, 0.1},
      {"below 0.1", {{"a", eleven}, {"b", {"f3"}}}, {}, 0.0},
      {"identical", {{"a", {"x", "y"}}, {"b", {"x", "y"}}}, {"a>b", "b>a"}, 1.0},
      {"disjoint and empty", {{"a", {"x"}}, {"b", {"y"}}, {"c", {}}}, {}, 0.0},
      {"order by first then second node",
       {{"a", {"x"}}, {"b", {"x", "y"}}, {"c", {"x", "y"}}},
       {"a>b", "b>a", "a>c", "c>a", "b>c", "c>b"},
       -1},
      // Files of a node that is not active take no part.
      {"inactive", {{"a", {"x"}}, {"z", {"x"}}}, {}, 0.0},
  };
  for (const auto& c : cases) {
    auto result = signal.evaluate(overlap_context(c.files, {"a", "b", "c"}));
    std::vector<std::string> got;
    for (const auto& candidate : result.candidates) {
      got.push_back(candidate.source_node_id + ">" + candidate.target_node_id);
      EXPECT_EQ(candidate.relation, signal::Relation::RelatedTo);
      if (c.score >= 0) {
        EXPECT_DOUBLE_EQ(candidate.score, c.score) << c.label;
      }
    }
    EXPECT_EQ(got, c.expected) << c.label;
    EXPECT_TRUE(result.errors.empty());
  }

  auto many = numbered("s", 8);
  auto result = signal.evaluate(overlap_context({{"a", many}, {"b", many}}, {"a", "b"}));
  ASSERT_EQ(result.candidates.size(), 2u);
  const json& evidence = result.candidates[0].evidence;
  EXPECT_EQ(evidence["intersection_count"], 8);
  EXPECT_EQ(evidence["union_count"], 8);
  // Only the number of samples is checked here, since an unordered set gives no fixed order to
  // name them by.
  EXPECT_EQ(evidence["sample_shared_files"].size(), 5u);
  EXPECT_EQ(evidence, result.candidates[1].evidence);
}

// Every unordered pair in node order, each intersection counted by walking the earlier node's
// set: the plain rule the indexed signal must reproduce exactly.
std::vector<EdgeCandidate> all_pairs_overlap(const SignalContext& context) {
  std::vector<EdgeCandidate> out;
  // Returns null for a node without an entry and for one with an empty set alike, so the division
  // below never meets an empty union.
  const auto files_of = [&](std::size_t i) -> const std::unordered_set<std::string>* {
    auto found = context.node_files.find(context.nodes[i].id);
    return found == context.node_files.end() || found->second.empty() ? nullptr : &found->second;
  };
  for (std::size_t i = 0; i < context.nodes.size(); ++i) {
    for (std::size_t j = i + 1; j < context.nodes.size(); ++j) {
      const auto* a = files_of(i);
      const auto* b = files_of(j);
      if (!a || !b) continue;
      uint64_t shared = 0;
      json samples = json::array();
      // The samples follow the iteration order of the earlier node's set. Walking the other set
      // could count the same files and yet list different samples, which the text comparison would
      // reject.
      for (const auto& path : *a) {
        if (!b->contains(path)) continue;
        ++shared;
        if (samples.size() < 5) samples.push_back(path);
      }
      // Shared files are in both sizes and are taken off once: sets of 11 and 11 with 2 in common
      // have a union of 20.
      const uint64_t union_count = a->size() + b->size() - shared;
      const double jaccard = static_cast<double>(shared) / static_cast<double>(union_count);
      if (shared == 0 || jaccard < 0.1) continue;
      const json evidence{{"intersection_count", shared},
                          {"jaccard", jaccard},
                          {"sample_shared_files", samples},
                          {"union_count", union_count}};
      // Both directions are emitted one after the other, the earlier node as source first; the
      // comparison depends on this order.
      for (const auto& [from, to] : {std::pair{i, j}, std::pair{j, i}}) {
        EdgeCandidate c;
        c.source_node_id = context.nodes[from].id;
        c.target_node_id = context.nodes[to].id;
        c.relation = signal::Relation::RelatedTo;
        c.score = jaccard;
        c.evidence = evidence;
        out.push_back(std::move(c));
      }
    }
  }
  return out;
}

// Turns candidates into text so that a mismatch is readable. The dumped score round-trips, so
// equal lines mean equal doubles. Relation and signal name are not part of a line.
std::vector<std::string> overlap_lines(const std::vector<EdgeCandidate>& candidates) {
  std::vector<std::string> lines;
  for (const auto& c : candidates) {
    lines.push_back(c.source_node_id + ">" + c.target_node_id + " " + json(c.score).dump() + " " + c.evidence.dump());
  }
  return lines;
}

// The indexed signal proposes exactly what comparing every pair proposes, in the same order and
// with the same evidence, on graphs mixing folders and their subfolders, single files, sets
// straddling the 0.1 bound and the tenfold size ratio, duplicates, empty and unmapped nodes,
// nodes mapped but inactive, and files governed by many nodes or by one.
TEST_F(EdgeSignalsTest, MappingOverlapMatchesComparingEveryPair) {
  const MappingOverlapSignal signal;
  std::size_t compared = 0;
  for (unsigned seed = 1; seed <= 24; ++seed) {
    // A fixed seed per round lets a failure be repeated from the seed printed with it.
    std::mt19937 random(seed);
    const int folders = 2 + static_cast<int>(random() % 6);
    const int per_folder = 1 + static_cast<int>(random() % 25);
    std::vector<std::vector<std::string>> tree(folders);
    for (int f = 0; f < folders; ++f) {
      // Folder f gets f files more than the first, and at least one, so the sizes used as divisors
      // below are never zero.
      for (int k = 0; k < per_folder + f; ++k) tree[f].push_back("d" + std::to_string(f) + "/f" + std::to_string(k));
    }
    SignalContext context;
    const int nodes = 20 + static_cast<int>(random() % 60);
    for (int n = 0; n < nodes; ++n) {
      // 37 has no factor in common with 1000, so the fewer than 80 nodes get distinct ids whose
      // order differs from the order they are made in.
      const std::string id = "n" + std::to_string((n * 37 + static_cast<int>(seed)) % 1000);
      if (context.node_files.contains(id)) continue;
      auto& files = context.node_files[id];
      const auto& folder = tree[random() % folders];
      // Draws 4, 5 and 6 share the default branch, which makes small scattered sets the most
      // common kind.
      switch (random() % 7) {
        case 0:  // a whole folder
          files.insert(folder.begin(), folder.end());
          break;
        case 1: {  // two folders, as a parent folder would
          files.insert(folder.begin(), folder.end());
          const auto& next = tree[random() % folders];
          files.insert(next.begin(), next.end());
          break;
        }
        case 2:  // mapped, matching nothing
          break;
        case 3: {  // the first k files of a folder: nested prefixes of each other
          const std::size_t k = 1 + random() % folder.size();
          files.insert(folder.begin(), folder.begin() + static_cast<std::ptrdiff_t>(k));
          break;
        }
        default: {  // a few files anywhere
          const int k = 1 + static_cast<int>(random() % 3);
          for (int i = 0; i < k; ++i) {
            const auto& from = tree[random() % folders];
            files.insert(from[random() % from.size()]);
          }
        }
      }
      // One node in eight is left out of the active nodes; its files take no part.
      if (random() % 8 != 0) context.nodes.push_back(ctx_node(id, id));
    }
    // Separates the node order from the order in which the file sets were filled, so the signal
    // has to follow context.nodes.
    std::shuffle(context.nodes.begin(), context.nodes.end(), random);
    const auto expected = overlap_lines(all_pairs_overlap(context));
    const auto result = signal.evaluate(context);
    EXPECT_TRUE(result.errors.empty());
    EXPECT_EQ(overlap_lines(result.candidates), expected) << "seed " << seed;
    for (const auto& c : result.candidates) EXPECT_EQ(c.signal, "mapping_overlap");
    compared += expected.size();
  }
  // Two empty lists would also compare equal, so this guards against rounds that agree only
  // because nothing was proposed.
  EXPECT_GT(compared, 1000u) << "the fixtures propose pairs";

  // The bounds themselves: 1 of 10 and 2 of 20 pass, 1 of 11 and 2 of 21 do not; sizes of
  // exactly ten times pass when one holds the other. Two sets of eleven sharing exactly two
  // files (0.1) pass even when those two are their most widely governed files.
  SignalContext bounds;
  // Each side becomes 9 files of its own plus s0 and s1, so the two share 2 of 11 + 11 - 2 = 20.
  // The four small sets below raise s0 and s1 to four governing nodes each, while the other files
  // of both sides have one.
  std::vector<std::string> left = numbered("l", 9), right = numbered("r", 9);
  for (auto* side : {&left, &right}) side->insert(side->end(), {"s0", "s1"});
  const std::map<std::string, std::vector<std::string>> sets = {
      {"left", left}, {"right", right}, {"s0_a", {"s0", "x0"}}, {"s0_b", {"s0", "x1"}}, {"s1_a", {"s1", "x2"}},
      {"s1_b", {"s1", "x3"}},
      {"ten", numbered("t", 10)},  {"one_of_ten", {"t4"}},     {"eleven", numbered("e", 11)},
      {"one_of_eleven", {"e0"}},   {"twenty", numbered("w", 20)}, {"two_of_twenty", {"w0", "w19"}},
      {"twenty_one", numbered("v", 21)}, {"two_of_twenty_one", {"v3", "v7"}}};
  // The map is walked in key order, which puts left before right and makes "left>right " the line
  // to look for.
  for (const auto& [id, files] : sets) {
    bounds.nodes.push_back(ctx_node(id, id));
    bounds.node_files[id] = {files.begin(), files.end()};
  }
  const auto expected = overlap_lines(all_pairs_overlap(bounds));
  // Checks the reference itself: if it dropped this borderline pair, the comparison below would
  // pass with the pair missing on both sides.
  EXPECT_EQ(std::count_if(expected.begin(), expected.end(),
                          [](const std::string& line) { return line.starts_with("left>right "); }),
            1);
  EXPECT_EQ(overlap_lines(signal.evaluate(bounds).candidates), expected);
}

TEST_F(EdgeSignalsTest, TopologyBridgeCountsEdgesBetweenGovernedFiles) {
  ASSERT_TRUE(conn.exec(
      "INSERT INTO topology_node (id, project_id, kind, name, source_file) VALUES "
      "('m1', 'p1', 'module', 'ui_mod', 'ui/a.ts'), ('m2', 'p1', 'module', 'core_mod', 'src/core.rs'), "
      "('m3', 'p1', 'module', 'shared', 'lib/both.rs'), ('m4', 'p1', 'module', 'nowhere', NULL)"));
  // The source node is m1 throughout while the edge's own source file varies, so a test can tell
  // which of the two decides who governs the start of an edge.
  auto edge = [&](const std::string& id, const std::string& from_file, const std::string& target) {
    ASSERT_TRUE(conn.execute(
        "INSERT INTO topology_edge (id, project_id, source_id, target_id, relation, extractor, source_file) "
        "VALUES (?1, 'p1', 'm1', ?2, 'imports', ?1, ?3)",
        id, target, from_file));
  };
  for (int i = 0; i < 7; ++i) edge("e" + std::to_string(i), "ui/a.ts", "m2");
  edge("x1", "ui/a.ts", "m4");        // target without a file
  edge("x2", "elsewhere.ts", "m2");   // source file nobody governs
  edge("x3", "ui/a.ts", "m3");        // to a file governed by B and C

  // Z governs lib/both.rs but is left out of the node order, so it is inactive.
  SignalContext context = overlap_context(
      {{"A", {"ui/a.ts"}}, {"B", {"src/core.rs", "lib/both.rs"}}, {"C", {"lib/both.rs"}}, {"Z", {"lib/both.rs"}}},
      {"A", "B", "C"});
  const TopologyBridgeSignal signal;
  auto result = signal.evaluate(with_evidence(context));
  EXPECT_TRUE(result.errors.empty());
  auto pairs = by_pair(result.candidates);
  ASSERT_EQ(pairs.size(), 2u);  // A>B, A>C; never to the inactive Z
  EXPECT_DOUBLE_EQ(pairs.at("A>B").score, 1.0);
  // Seven edges to core.rs and x3 to both.rs make 8. x1 has no target file, and x2 does not count
  // although its source node lies in a file A governs: the edge's own source file decides.
  EXPECT_EQ(pairs.at("A>B").evidence["bridge_count"], 8);
  EXPECT_EQ(pairs.at("A>B").evidence["sample_imports"].size(), 5u);
  EXPECT_EQ(pairs.at("A>B").evidence["sample_imports"][0],
            json({{"from_file", "ui/a.ts"}, {"symbol", "core_mod"}, {"to_file", "src/core.rs"}}));
  // One bridge scores 0.2, while the eight of the other pair score 1.0 and not 8 * 0.2 = 1.6.
  EXPECT_DOUBLE_EQ(pairs.at("A>C").score, 0.2);

  ASSERT_TRUE(conn.exec("DROP TABLE topology_edge"));
  // The failure happens while the evidence is read, and the signal has to pass it on as its own
  // error instead of returning an empty result that looks like a graph without bridges.
  auto broken = signal.evaluate(with_evidence(context));
  EXPECT_TRUE(broken.candidates.empty());
  ASSERT_EQ(broken.errors.size(), 1u);
  EXPECT_TRUE(broken.errors[0].starts_with("topology_bridge: no such table")) << broken.errors[0];
}

}  // namespace
}  // namespace quorvane::context_engine::edges::signals
