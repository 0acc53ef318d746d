/*
 * Splits Markdown text into sections that can be listed, fetched by id or read in fixed-size
 * chunks. section_bodies does the parsing: it cuts the text into lines, finds headings, gives each
 * an id from its text and works out where its section ends. extract_outline and section_content
 * both go through it, so an id taken from an outline is found again as long as the content is the
 * same. Nothing is kept between calls. chunk_content ignores headings and counts decoded
 * characters instead.
 */
#include "context_engine/node_outline.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "text/unicode_text.h"

namespace quorvane::context_engine::node_outline {

namespace {

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto [cp, len] = text::unicode_text::decode_at(text, pos);
    if (!text::unicode_text::is_white_space(cp)) break;
    pos += len;
  }
  return text.substr(pos);
}

// The lines are views into `content`, which must outlive them. A final newline adds no empty last
// line, and a carriage return is dropped only before a newline: "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> split_lines(std::string_view content) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < content.size()) {
    const auto end = content.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(content.substr(start));
      break;
    }
    auto line = content.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// `line` is an index into the split lines, from zero, so it can serve directly as a bound for
// join_lines.
struct Heading {
  std::size_t line = 0;
  uint8_t level = 1;
  std::string text;
};

// Level-1 and level-2 headings outside code fences, in document order.
std::vector<Heading> find_headings(const std::vector<std::string_view>& lines) {
  std::vector<Heading> headings;
  bool in_fence = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto t = trim_start(lines[i]);
    // Any line that starts with three backticks after its indent flips the state, so a fence left
    // open hides every heading below it.
    if (t.starts_with("```")) {
      in_fence = !in_fence;
      continue;
    }
    if (in_fence) continue;
    std::size_t k = 0;
    while (k < t.size() && t[k] == '#') ++k;
    // The length test comes before t[k], which keeps a line of only "#" from being read past its
    // end. "#tag" has no space after the marks and stays body text.
    if (k == 0 || k > 4 || k >= t.size() || t[k] != ' ') continue;
    if (k > 2) continue;  // levels 3 and 4 are body text
    headings.push_back({i, static_cast<uint8_t>(k), std::string(text::unicode_text::trim(t.substr(k + 1)))});
  }
  return headings;
}

std::string join_lines(const std::vector<std::string_view>& lines, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += '\n';
    out.append(lines[i]);
  }
  return out;
}

// Four characters count as one token, rounded up: 5 characters give (5 + 3) / 4 = 2, and empty
// text gives 0.
uint64_t approx_tokens(std::string_view text) { return (char_count(text) + 3) / 4; }

}  // namespace

void to_json(nlohmann::ordered_json& out, const OutlineSection& section) {
  out = nlohmann::ordered_json::object();
  out["section_id"] = section.section_id;
  out["heading"] = section.heading;
  out["level"] = section.level;
  out["approx_tokens"] = section.approx_tokens;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) pos += text::unicode_text::decode_at(text, pos).second;
  return count;
}

// Cuts between decoded characters, not bytes; a text shorter than `count` comes back whole. The
// result is a view into `text`.
std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) pos += text::unicode_text::decode_at(text, pos).second;
  return text.substr(0, pos);
}

// Keeps ASCII letters and digits, turns each space or hyphen into a hyphen and drops the rest.
// Runs are not merged: "A & B" becomes "a--b".
std::string slugify(std::string_view text) {
  const std::string lowered = text::unicode_text::to_lower(text::unicode_text::trim(text));
  std::string slug;
  for (std::size_t pos = 0; pos < lowered.size();) {
    auto [cp, len] = text::unicode_text::decode_at(lowered, pos);
    pos += len;
    if ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9')) {
      slug += static_cast<char>(cp);
    } else if (cp == '-' || text::unicode_text::is_white_space(cp)) {
      slug += '-';
    }
  }
  const auto first = slug.find_first_not_of('-');
  if (first == std::string::npos) return {};
  return slug.substr(first, slug.find_last_not_of('-') - first + 1);
}

std::vector<std::string> assign_ids(const std::vector<std::string>& headings) {
  std::map<std::string, unsigned> seen;
  std::vector<std::string> ids;
  ids.reserve(headings.size());
  for (const auto& heading : headings) {
    std::string base = slugify(heading);
    // A new key starts at zero, so the first use gets the bare slug and later ones a number:
    // "Setup", "Setup" give "setup", "setup-2".
    const unsigned n = ++seen[base];
    ids.push_back(n == 1 ? base : base + "-" + std::to_string(n));
  }
  return ids;
}

SectionBodies section_bodies(std::string_view content) {
  const auto lines = split_lines(content);
  const auto headings = find_headings(lines);
  SectionBodies out;
  if (headings.empty()) {
    out.preamble = join_lines(lines, 0, lines.size());
    return out;
  }
  out.preamble = join_lines(lines, 0, headings.front().line);
  // A single level-1 heading is taken as the document's title. Its section stops at the next
  // heading of either level; by the general rule it would swallow every level-2 section after it.
  const bool lone_title =
      std::count_if(headings.begin(), headings.end(), [](const Heading& h) { return h.level == 1; }) == 1;
  std::vector<std::string> texts;
  for (const auto& h : headings) texts.push_back(h.text);
  const auto ids = assign_ids(texts);
  for (std::size_t i = 0; i < headings.size(); ++i) {
    std::size_t end = lines.size();
    if (lone_title && headings[i].level == 1) {
      if (i + 1 < headings.size()) end = headings[i + 1].line;
    } else {
      for (std::size_t j = i + 1; j < headings.size(); ++j) {
        if (headings[j].level <= headings[i].level) {
          end = headings[j].line;
          break;
        }
      }
    }
    out.sections.push_back({ids[i], headings[i].level, headings[i].text, join_lines(lines, headings[i].line, end)});
  }
  return out;
}

std::optional<std::pair<std::string, std::vector<OutlineSection>>> extract_outline(std::string_view content) {
  auto bodies = section_bodies(content);
  if (bodies.sections.empty()) return std::nullopt;
  std::vector<OutlineSection> outline;
  for (const auto& s : bodies.sections) outline.push_back({s.id, s.heading, s.level, approx_tokens(s.body)});
  return std::make_pair(std::move(bodies.preamble), std::move(outline));
}

std::expected<std::string, std::vector<std::string>> section_content(std::string_view content,
                                                                     const std::vector<std::string>& requested) {
  const auto bodies = section_bodies(content);
  std::vector<std::string> ids;
  for (const auto& s : bodies.sections) ids.push_back(s.id);
  const auto known = [&](const std::string& id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
  // One unknown id fails the whole request, and the error carries the ids that do exist so the
  // caller can choose again.
  if (!std::all_of(requested.begin(), requested.end(), known)) return std::unexpected(std::move(ids));
  std::string out;
  bool first = true;
  // Walking the sections, not the request, gives document order and ignores repeated ids. An empty
  // request yields an empty string.
  for (const auto& s : bodies.sections) {
    if (std::find(requested.begin(), requested.end(), s.id) == requested.end()) continue;
    if (!first) out += "\n\n";
    out += s.body;
    first = false;
  }
  return out;
}

std::optional<std::pair<std::string, std::size_t>> chunk_content(std::string_view content, std::size_t index) {
  const std::size_t chars = char_count(content);
  // Rounds up, so kChunkChars + 1 characters make 2 chunks. The minimum of 1 lets empty content
  // answer index 0 with an empty chunk.
  const std::size_t count = std::max<std::size_t>(1, (chars + kChunkChars - 1) / kChunkChars);
  if (index >= count) return std::nullopt;
  // Walk to the chunk's first character, then take up to kChunkChars characters.
  const auto skipped = first_chars(content, index * kChunkChars).size();
  // `skipped` is a byte count, as substr needs, though the chunk position was counted in
  // characters.
  const auto rest = content.substr(skipped);
  return std::make_pair(std::string(first_chars(rest, kChunkChars)), count);
}

}  // namespace quorvane::context_engine::node_outline
