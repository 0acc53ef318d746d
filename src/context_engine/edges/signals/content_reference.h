// The "content_reference" signal: a node whose content names another node depends on it.
//
// Each active node contributes up to two name terms (its name and scope name, trimmed and
// lower-cased; a name is one term, never split into words) and the synonyms of both that the signal
// context holds (looked up in the project's taxonomy while the context is built). Every node's
// lower-cased content is scanned once for all terms together (term_matcher); an occurrence counts
// when the bytes around it are not ASCII letters, digits or "_", and counted occurrences do not
// overlap. A term shared by n nodes weighs 1 / (1 + log2 n), a synonym a quarter of a name, and
// each term adds at most 8 occurrences. The candidate C → T ("depends_on") scores min(0.25 * log2(1
// + weighted mentions), 1), with evidence {"damped_terms", "direct_mentions", "matched_terms",
// "mention_count", "sample_excerpts", "synonym_mentions"}. An excerpt is the stored content's line
// holding the term's first plain occurrence, found by counting line feeds in the lower-cased text
// (lower- casing can change byte lengths but never the lines), cut to 160 characters, with its
// 1-based line number. A node never counts as mentioning itself. A failed synonym lookup is
// reported as "content_reference taxonomy expand failed for '{}': {}" and costs only those
// synonyms. It reads no database.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "context_engine/edges/signal.h"

namespace quorvane::context_engine::edges::signals {

inline constexpr std::size_t kExcerptChars = 160;

// Appends the trimmed, lower-cased text unless it is empty or already listed.
void push_term(std::vector<std::string>& terms, std::string_view text);

// Line `line` (0-based, split at "\n") of `text`, cut to its first `limit` characters; empty
// when the text has fewer lines.
std::string line_excerpt(std::string_view text, std::size_t line, std::size_t limit = kExcerptChars);

class ContentReferenceSignal final : public signal::Signal {
 public:
  static constexpr std::string_view kName = "content_reference";
  std::string_view name() const override { return kName; }
  signal::SignalResult evaluate(const signal::SignalContext& context) const override;
  // Builds the term tables and their matcher once; the pass scans the sources' contents asked for.
  signal::PreparedSignal prepare(const signal::SignalContext& context) const override;
};

}  // namespace quorvane::context_engine::edges::signals
