// Which analysis a knowledge gap gets in an import's second pass, what of the repository it
// reads, and how the answer becomes findings.
//
// By the gap's category, compared exactly: "doc" summarises its first suggested source (500
// lines; the empty path without one); "spec" extracts a spec from every source (200 lines each;
// module name the first source, else "unknown"); "architecture" infers components from the
// sources ending in "/" (directories, not read) and every other source (50 lines each, entries
// with empty text left out); any other category maps relationships between every source (100
// lines each). Suggested sources that are not a JSON array of texts give the empty list.
//
// read_file_snippet keeps the repository's files the only ones read: the relative path must not
// be absolute or hold "..", the file is opened only when it is a regular file whose real path
// lies under the real root (links leaving it are refused), a real environment file (.env and the
// like, templates aside) is never read, at most kSnippetByteCap bytes are read, and secrets the
// scanner redacts in configuration files (Authorization values, bearer tokens, "env" members,
// URL user information; every value of an environment template) are redacted here too before
// anything reaches the gateway. Lines lose "\n" or "\r\n"; a line
// that is not valid UTF-8 is dropped but counts toward the limit. Anything refused or
// unreadable gives the empty text. Nothing here fails.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "scan/pass2_analysis.h"

namespace quorvane::scan::pass2_dispatch {

inline constexpr std::size_t kDocLines = 500;
inline constexpr std::size_t kSpecLines = 200;
inline constexpr std::size_t kArchitectureLines = 50;
inline constexpr std::size_t kRelationshipLines = 100;
inline constexpr std::size_t kSnippetByteCap = 512 * 1024;

std::string read_file_snippet(const std::filesystem::path& root, std::string_view relative_path, std::size_t max_lines);

// The texts of a JSON array of texts, in order; anything else gives the empty list.
std::vector<std::string> parse_sources(std::string_view suggested_sources);

pass2_analysis::Pass2Input build_input_for_gap(std::string_view category, std::string_view suggested_sources,
                                               const std::filesystem::path& root);

// The parser of the analysis the category was sent to; for "doc" the answer's own text member
// file_path (else ""), for "spec" its module_name (else "unknown").
Result<std::vector<pass2_analysis::Pass2ResultItem>> parse_response_for_gap(std::string_view category,
                                                                            const nlohmann::json& result);

}  // namespace quorvane::scan::pass2_dispatch
