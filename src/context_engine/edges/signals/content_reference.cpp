/*
 * Turns mentions of node names and synonyms in node contents into dependency candidates. prepare
 * gathers the terms into one TermTable, counts how many nodes share each, and moves the table into
 * a MentionPass, which builds its matcher from it. For each source with content, emit scans the
 * lower-cased text once for all terms, spreads the counts over the terms' owners and turns each
 * resulting hit into a scored candidate. Terms are known by index and nodes by their position in
 * the context, and the pass keeps a reference to that context, which must therefore outlive it.
 */
#include "context_engine/edges/signals/content_reference.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "context_engine/edges/term_matcher.h"
#include "text/unicode_text.h"

namespace quorvane::context_engine::edges::signals {

namespace {

constexpr double kDirectWeight = 1.0;
constexpr double kSynonymWeight = 0.25;
// The cap limits the score only: a term found 12 times contributes as 8, while the mention totals
// in the evidence still grow by 12.
constexpr std::size_t kMaxCountedMentions = 8;
constexpr std::size_t kMaxExcerpts = 3;
constexpr std::size_t kDampedTerms = 3;

// Every distinct term text with the nodes (by position in the context) that own it.
struct TermTable {
  // texts and both owner lists run parallel by term id. targets joins them only once prepare has
  // seen every node, since a count taken earlier could still grow.
  std::vector<std::string> texts;
  std::unordered_map<std::string, uint32_t> index;
  std::vector<std::vector<uint32_t>> direct_owners;
  std::vector<std::vector<uint32_t>> synonym_owners;
  std::vector<uint64_t> targets;

  // The id is the size of texts before the push, so it equals the new entry's index. Both owner
  // lists must grow in the same step to stay aligned.
  uint32_t term(const std::string& text) {
    auto [at, fresh] = index.try_emplace(text, static_cast<uint32_t>(texts.size()));
    if (fresh) {
      texts.push_back(text);
      direct_owners.emplace_back();
      synonym_owners.emplace_back();
    }
    return at->second;
  }
};

struct TermWeight {
  uint32_t term;
  uint64_t targets;
  double weight;
};

struct TermHit {
  nlohmann::json sample_excerpts = nlohmann::json::array();
  std::vector<uint32_t> matched_terms;
  std::vector<TermWeight> term_weights;
  uint64_t direct_mentions = 0;
  uint64_t synonym_mentions = 0;
  double weighted_mentions = 0.0;
};

// What one scan found of one term.
struct TermScan {
  bool seen = false;
  std::size_t first = 0;          // the first plain occurrence
  std::size_t next_allowed = 0;   // counted occurrences do not overlap
  uint64_t count = 0;             // whole-word occurrences
  nlohmann::json excerpt{};       // the excerpt of the first occurrence, once made
};

// Bytes of 0x80 and above return false, so a non-ASCII letter next to a term acts as a word
// boundary.
bool is_mention_word_byte(unsigned char byte) {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || byte == '_';
}

// The lines of one text by their line feeds, found once when first asked.
class LineIndex {
 public:
  explicit LineIndex(std::string_view text) : text_(text) {}
  // 0-based line holding `offset`.
  std::size_t line_of(std::size_t offset) {
    const auto& at = feeds();
    return static_cast<std::size_t>(std::lower_bound(at.begin(), at.end(), offset) - at.begin());
  }
  // Line `line` without its line feed; empty past the last line.
  std::string_view line(std::size_t line) {
    const auto& at = feeds();
    // A text with n feeds has n + 1 lines, so a number equal to the feed count is still valid: it
    // names the last line, which runs to the end of the text.
    if (line > at.size()) return {};
    const std::size_t begin = line == 0 ? 0 : at[line - 1] + 1;
    const std::size_t end = line < at.size() ? at[line] : text_.size();
    return text_.substr(begin, end - begin);
  }

 private:
  const std::vector<std::size_t>& feeds() {
    if (!feeds_) {
      feeds_.emplace();
      for (std::size_t at = text_.find('\n'); at != std::string_view::npos; at = text_.find('\n', at + 1)) {
        feeds_->push_back(at);
      }
    }
    return *feeds_;
  }
  std::string_view text_;
  std::optional<std::vector<std::size_t>> feeds_;
};

// The first `limit` characters of a text. Continuation bytes never start a character, so none
// is split.
std::string_view cut_chars(std::string_view text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    // The cut falls where character number limit + 1 starts. With a limit of 2, a one-byte
    // character followed by a two-byte one keeps 3 bytes.
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80 && chars++ == limit) return text.substr(0, at);
  }
  return text;
}

void synonyms_of(const std::vector<signal::FieldSynonyms>& fields, uint32_t position,
                 const std::vector<std::string>& own_terms, TermTable& table, std::vector<std::string>& errors) {
  for (const auto& field : fields) {
    if (field.error) {
      errors.push_back(fmt::format("content_reference taxonomy expand failed for '{}': {}", field.field, *field.error));
      continue;
    }
    for (const auto& synonym : field.synonyms) {
      std::string term = text::unicode_text::to_lower(text::unicode_text::trim(synonym));
      // A synonym equal to one of the node's own names is dropped, so one occurrence never counts
      // for the same node both as a name and as a synonym.
      if (term.empty() || std::find(own_terms.begin(), own_terms.end(), term) != own_terms.end()) continue;
      auto& owners = table.synonym_owners[table.term(term)];
      // Both fields may give the same synonym, and trimming or lower-casing can make two equal.
      // Listing the node twice would add each occurrence twice.
      if (std::find(owners.begin(), owners.end(), position) == owners.end()) owners.push_back(position);
    }
  }
}

nlohmann::json evidence_of(const TermHit& hit, const TermTable& table) {
  std::vector<TermWeight> sorted = hit.term_weights;
  // The most widely shared terms, which weigh least, come first. The stable sort keeps equally
  // shared ones in the order they matched.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const TermWeight& a, const TermWeight& b) { return a.targets > b.targets; });
  nlohmann::json damped = nlohmann::json::array();
  for (std::size_t i = 0; i < sorted.size() && i < kDampedTerms; ++i) {
    damped.push_back(
        nlohmann::json{{"targets", sorted[i].targets}, {"term", table.texts[sorted[i].term]}, {"weight", sorted[i].weight}});
  }
  nlohmann::json matched = nlohmann::json::array();
  for (uint32_t term : hit.matched_terms) matched.push_back(table.texts[term]);
  // mention_count is the rounded weighted sum, not a raw count: one mention of an unshared synonym
  // weighs 0.25 and gives 0, while synonym_mentions is 1.
  return nlohmann::json{{"damped_terms", std::move(damped)},
                        {"direct_mentions", hit.direct_mentions},
                        {"matched_terms", std::move(matched)},
                        {"mention_count", static_cast<int64_t>(std::llround(hit.weighted_mentions))},
                        {"sample_excerpts", hit.sample_excerpts},
                        {"synonym_mentions", hit.synonym_mentions}};
}

}  // namespace

// The duplicate check matters to prepare: a node whose name and scope name are equal would
// otherwise own that term twice and be credited twice per mention.
void push_term(std::vector<std::string>& terms, std::string_view text) {
  std::string term = text::unicode_text::to_lower(text::unicode_text::trim(text));
  if (term.empty() || std::find(terms.begin(), terms.end(), term) != terms.end()) return;
  terms.push_back(std::move(term));
}

std::string line_excerpt(std::string_view text, std::size_t line, std::size_t limit) {
  LineIndex lines(text);
  return std::string(cut_chars(lines.line(line), limit));
}

namespace {

class MentionPass final : public signal::SignalPass {
 public:
  // Members are initialized in declaration order, so table_ must stay declared before matcher_ and
  // scans_, which are built from its texts.
  MentionPass(const signal::SignalContext& context, TermTable table)
      : context_(context), table_(std::move(table)), matcher_(table_.texts), scans_(table_.texts.size()) {}

  void emit(std::size_t begin, std::size_t end, bool, std::vector<signal::EdgeCandidate>& out) const override {
    if (table_.texts.empty()) return;
    const auto& nodes = context_.nodes;
    const TermTable& table = table_;
    auto& scans = scans_;
    std::vector<uint32_t> touched;
    std::unordered_map<uint32_t, std::size_t> hit_at;
    std::vector<std::pair<uint32_t, TermHit>> hits;
    for (std::size_t s = begin; s < end && s < nodes.size(); ++s) {
      const auto source = static_cast<uint32_t>(s);
      const std::string& stored = nodes[source].content;
      if (stored.empty()) continue;
      const std::string lowered = text::unicode_text::to_lower(stored);

      // Only the slots the previous source touched are reset, so the cost follows the terms found,
      // not the size of the whole term table.
      for (uint32_t t : touched) scans[t] = TermScan{};
      touched.clear();
      matcher_.scan(lowered, [&](std::size_t term, std::size_t start) {
        TermScan& scan = scans[term];
        if (!scan.seen) {
          scan.seen = true;
          scan.first = start;
          touched.push_back(static_cast<uint32_t>(term));
        }
        // Only a counted occurrence moves next_allowed. For the term "x-x" in "x-x-x", the start
        // at 0 counts and sets it to 3, so the start at 2 is passed over.
        if (start < scan.next_allowed) return;
        const std::size_t term_end = start + table.texts[term].size();
        const bool open_before = start == 0 || !is_mention_word_byte(static_cast<unsigned char>(lowered[start - 1]));
        const bool open_after =
            term_end >= lowered.size() || !is_mention_word_byte(static_cast<unsigned char>(lowered[term_end]));
        if (!open_before || !open_after) return;
        ++scan.count;
        scan.next_allowed = term_end;
      });

      hit_at.clear();
      hits.clear();
      LineIndex lowered_lines(lowered);
      LineIndex stored_lines(stored);
      auto accumulate = [&](const std::vector<std::vector<uint32_t>>& owners_of, double kind_weight, bool direct) {
        for (uint32_t t : touched) {
          TermScan& scan = scans[t];
          // A touched term can have a count of 0, when it was found only inside longer words.
          if (scan.count == 0 || owners_of[t].empty()) continue;
          const uint64_t targets = std::max<uint64_t>(table.targets[t], 1);
          // A term owned by 4 nodes weighs 1 / (1 + 2), a third. Found 12 times, it adds 8 / 3,
          // about 2.67, as a name and a quarter of that as a synonym.
          const double weight = 1.0 / (1.0 + std::log2(static_cast<double>(targets)));
          const double contribution =
              static_cast<double>(std::min<uint64_t>(scan.count, kMaxCountedMentions)) * kind_weight * weight;
          for (uint32_t owner : owners_of[t]) {
            if (owner == source) continue;
            // Positions are stored instead of pointers because hits may reallocate as it grows.
            // The reference taken below is used only until the next owner.
            auto [at, fresh] = hit_at.try_emplace(owner, hits.size());
            if (fresh) hits.emplace_back(owner, TermHit{});
            TermHit& hit = hits[at->second].second;
            (direct ? hit.direct_mentions : hit.synonym_mentions) += scan.count;
            hit.weighted_mentions += contribution;
            if (std::find(hit.matched_terms.begin(), hit.matched_terms.end(), t) == hit.matched_terms.end()) {
              hit.matched_terms.push_back(t);
              hit.term_weights.push_back(TermWeight{t, targets, weight});
            }
            if (hit.sample_excerpts.size() < kMaxExcerpts) {
              // The excerpt is made once for this source and term, then copied to each further
              // owner that still has room for it.
              if (scan.excerpt.is_null()) {
                // The line is found by its number, never by slicing the stored text at an offset
                // taken from the lower-cased one: lower-casing can change byte lengths.
                const std::size_t line = lowered_lines.line_of(scan.first);
                scan.excerpt = nlohmann::json{{"excerpt", std::string(cut_chars(stored_lines.line(line), kExcerptChars))},
                                              {"line", static_cast<int64_t>(line + 1)}};
              }
              hit.sample_excerpts.push_back(scan.excerpt);
            }
          }
        }
      };
      // Names go before synonyms, so they lead matched_terms and take the limited excerpt places
      // first.
      accumulate(table.direct_owners, kDirectWeight, true);
      accumulate(table.synonym_owners, kSynonymWeight, false);

      for (auto& [target, hit] : hits) {
        signal::EdgeCandidate& candidate = out.emplace_back();
        candidate.source_node_id = nodes[source].id;
        candidate.target_node_id = nodes[target].id;
        candidate.relation = signal::Relation::DependsOn;
        // One mention of an unshared name gives 0.25 * log2(2) = 0.25. The score reaches 1 at 15
        // weighted mentions, as log2(16) is 4.
        candidate.score = std::min(0.25 * std::log2(1.0 + hit.weighted_mentions), 1.0);
        candidate.signal = ContentReferenceSignal::kName;
        candidate.evidence = evidence_of(hit, table);
      }
    }
    // touched is local to this call, so the last source's slots must be reset here or its counts
    // would leak into the next call.
    for (uint32_t t : touched) scans[t] = TermScan{};
  }

 private:
  const signal::SignalContext& context_;
  TermTable table_;
  term_matcher::TermMatcher matcher_;
  // Scratch of one scan (emit runs on one thread at a time).
  mutable std::vector<TermScan> scans_;
};

}  // namespace

signal::PreparedSignal ContentReferenceSignal::prepare(const signal::SignalContext& context) const {
  signal::PreparedSignal prepared;
  const auto& nodes = context.nodes;
  TermTable table;
  for (uint32_t position = 0; position < nodes.size(); ++position) {
    const auto& node = nodes[position];
    std::vector<std::string> own;
    push_term(own, node.name);
    push_term(own, node.scope_name);
    for (const auto& term : own) table.direct_owners[table.term(term)].push_back(position);
    // Synonyms are matched to nodes by position. A list shorter than the nodes leaves the
    // remaining ones with their names only.
    if (position < context.synonyms.size()) synonyms_of(context.synonyms[position], position, own, table, prepared.errors);
  }
  const std::size_t term_count = table.texts.size();
  table.targets.resize(term_count);
  for (std::size_t t = 0; t < term_count; ++t) {
    // targets counts owning nodes of either kind: two nodes with the term as a name and one with
    // it as a synonym give 3. The sort is needed because unique only drops equal neighbours.
    std::vector<uint32_t> owners = table.direct_owners[t];
    owners.insert(owners.end(), table.synonym_owners[t].begin(), table.synonym_owners[t].end());
    std::sort(owners.begin(), owners.end());
    table.targets[t] = static_cast<uint64_t>(std::unique(owners.begin(), owners.end()) - owners.begin());
  }
  // Only term() reads the index, and no term is added after this point, so the pass does not have
  // to carry it.
  table.index.clear();
  prepared.pass = std::make_unique<MentionPass>(context, std::move(table));
  return prepared;
}

signal::SignalResult ContentReferenceSignal::evaluate(const signal::SignalContext& context) const {
  return signal::evaluate_prepared(*this, context);
}

}  // namespace quorvane::context_engine::edges::signals
