// The contract between the topology extractors and the deriver.
//
// An Extractor is stateless: name() is its id (stored with every edge it yields), accepts()
// decides from the repository-relative path alone whether it wants a file, and extract() gets
// every accepted file of one derivation at once (so it may gather facts across files first)
// and answers node and edge candidates. Edges name their endpoints by NodeRef: kind, name and
// an optional qualifier, an absent qualifier differing from the empty one. FileInput views
// point into the deriver's file list and must not be kept after extract() returns.
//
// The line helpers give every extractor the same reading: lines split at "\n" with one "\r"
// before it removed, numbered from 1, no empty line after a final "\n". compile_pattern gives
// a pattern whose "\s" is any Unicode white space, as the patterns are written for.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

namespace quorvane::context_engine::topology::extractor {

struct FileInput {
  std::string_view path;
  std::string_view content;
};

struct NodeRef {
  std::string kind;
  std::string name;
  std::optional<std::string> qualifier;
  bool operator==(const NodeRef&) const = default;
};

struct NodeRefHash {
  std::size_t operator()(const NodeRef& ref) const;
};

struct NodeCandidate {
  std::string kind;
  std::string name;
  std::optional<std::string> qualifier;
  std::optional<std::string> source_file;
  std::optional<int64_t> source_line;
  std::string attrs_json = "{}";

  NodeRef node_ref() const { return NodeRef{kind, name, qualifier}; }
};

struct EdgeCandidate {
  NodeRef source;
  NodeRef target;
  std::string relation;
  std::optional<std::string> source_file;
  std::optional<int64_t> source_line;
  std::string attrs_json = "{}";
};

struct ExtractorError {
  std::string message;
  std::optional<std::string> source_file;
  std::optional<int64_t> source_line;
};

struct ExtractorOutput {
  std::vector<NodeCandidate> nodes;
  std::vector<EdgeCandidate> edges;
  std::vector<ExtractorError> errors;
};

class Extractor {
 public:
  virtual ~Extractor() = default;
  virtual std::string_view name() const = 0;
  virtual bool accepts(std::string_view path) const = 0;
  virtual ExtractorOutput extract(std::span<const FileInput> files) const = 0;
};

// The ten extractors in the order the deriver runs them.
std::vector<std::unique_ptr<Extractor>> registered_extractors();

// Calls `visit(line, number)` for every line of `text`.
void for_each_line(std::string_view text, const std::function<void(std::string_view, int64_t)>& visit);

// The text after the run of Unicode white space at its start; trim_unicode_ws also at its end.
std::string_view skip_leading_ws(std::string_view text);
std::string_view trim_unicode_ws(std::string_view text);

// The pattern with every "\s" read as Unicode white space; case-sensitive, leftmost-first.
std::unique_ptr<RE2> compile_pattern(std::string_view pattern);

// The capture groups 1..n of every non-overlapping match in `text`, left to right: visit gets
// the groups and the offset of the match's start.
void for_each_match(const RE2& re, std::string_view text,
                    const std::function<void(std::span<const std::string_view>, std::size_t)>& visit);

bool ends_with_any(std::string_view path, std::initializer_list<std::string_view> suffixes);

}  // namespace quorvane::context_engine::topology::extractor

namespace quorvane::context_engine::topology::extractor {

// A node for a whole file: the path as name and source, line 1.
inline NodeCandidate file_node(std::string_view kind, std::string_view path) {
  return NodeCandidate{std::string(kind), std::string(path), std::nullopt, std::string(path), 1, "{}"};
}
// A node that is only referenced: no source, no line.
inline NodeCandidate target_node(std::string_view kind, std::string_view name) {
  return NodeCandidate{std::string(kind), std::string(name), std::nullopt, std::nullopt, std::nullopt, "{}"};
}
inline NodeRef ref(std::string_view kind, std::string_view name, std::optional<std::string> qualifier = std::nullopt) {
  return NodeRef{std::string(kind), std::string(name), std::move(qualifier)};
}
inline EdgeCandidate edge(NodeRef source, NodeRef target, std::string_view relation, std::string_view path,
                          int64_t line, std::string attrs = "{}") {
  return EdgeCandidate{std::move(source), std::move(target), std::string(relation), std::string(path), line,
                       std::move(attrs)};
}

}  // namespace quorvane::context_engine::topology::extractor
