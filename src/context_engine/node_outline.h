// Views of a node's Markdown content for agents that should not read it all at once: an
// outline of its level-1 and level-2 headings, the text of chosen sections, and fixed-size
// chunks of the raw text.
//
// Lines split at "\n" (a "\r" right before it goes with it). A heading is a line whose text,
// after leading white space, starts with one to four "#" and a space, outside ``` fences; only
// levels 1 and 2 make sections. Section ids are slugs of the heading texts, with "-2", "-3"...
// for repeats of one slug. A section runs to the next heading of its level or higher, except
// that a lone level-1 title runs only to the next heading. Sizes count Unicode scalar values:
// approx_tokens is characters / 4 rounded up; chunks are 8192 characters and never split a
// character. Everything is pure: nothing is cached, nothing is read or written.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quorvane::context_engine::node_outline {

inline constexpr std::size_t kChunkChars = 8192;

struct OutlineSection {
  std::string section_id;
  std::string heading;
  uint8_t level = 1;
  uint64_t approx_tokens = 0;
  bool operator==(const OutlineSection&) const = default;
};

// {"section_id", "heading", "level", "approx_tokens"} in this order.
void to_json(nlohmann::ordered_json& out, const OutlineSection& section);

struct Section {
  std::string id;
  uint8_t level = 1;
  std::string heading;
  std::string body;  // the heading line and the lines under it, joined with "\n"
};

struct SectionBodies {
  std::string preamble;  // the text before the first section
  std::vector<Section> sections;
};

std::string slugify(std::string_view text);
std::vector<std::string> assign_ids(const std::vector<std::string>& headings);
SectionBodies section_bodies(std::string_view content);

// Absent when the content has no level-1 or level-2 heading.
std::optional<std::pair<std::string, std::vector<OutlineSection>>> extract_outline(std::string_view content);

// The requested sections' bodies in document order, joined by a blank line; on an unknown id,
// the error holds every section id of the content in document order.
std::expected<std::string, std::vector<std::string>> section_content(std::string_view content,
                                                                     const std::vector<std::string>& requested);

// (chunk text, chunk count); absent when the index is not below the count. Empty content has
// one empty chunk.
std::optional<std::pair<std::string, std::size_t>> chunk_content(std::string_view content, std::size_t index);

// Characters (Unicode scalar values) of a UTF-8 text; an invalid byte counts as one.
std::size_t char_count(std::string_view text);
// The first `count` characters of a UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t count);

}  // namespace quorvane::context_engine::node_outline
