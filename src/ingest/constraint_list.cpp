/*
 * Turns stored constraint JSON into plain texts and derives node names from them. A name joins a
 * hash of the whole trimmed text with a short excerpt, so two long constraints that begin alike
 * still get different names unless their hashes collide, and white space around a constraint
 * changes neither part.
 */
#include "ingest/constraint_list.h"

#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "text/unicode_text.h"

namespace quorvane::ingest::constraint_list {

namespace {

constexpr std::size_t kNameExcerptCharacters = 48;

// Relies on unsigned 32-bit wrap-around. Bytes are taken as unsigned, so non-ASCII text hashes
// alike whether or not char is signed; empty input gives 811c9dc5.
uint32_t constraint_fnv1a_32(std::string_view bytes) {
  uint32_t hash = 0x811C9DC5u;
  for (unsigned char byte : bytes) {
    hash ^= byte;
    hash *= 0x01000193u;
  }
  return hash;
}

}  // namespace

std::vector<std::string> parse_constraints(std::string_view constraints_json) {
  std::vector<std::string> texts;
  // Malformed JSON becomes a discarded value, which is not an array, so it ends in the empty list.
  auto value = nlohmann::json::parse(constraints_json, nullptr, /*allow_exceptions=*/false);
  if (!value.is_array()) return texts;
  for (const auto& element : value) {
    const nlohmann::json* text = nullptr;
    if (element.is_string()) {
      text = &element;
    } else if (element.is_object()) {
      auto it = element.find("constraint");
      if (it != element.end() && it->is_string()) text = &*it;
    }
    if (!text) continue;
    auto trimmed = text::unicode_text::trim(text->get_ref<const std::string&>());
    if (!trimmed.empty()) texts.emplace_back(trimmed);
  }
  return texts;
}

std::string constraint_node_name(std::string_view constraint) {
  auto text = text::unicode_text::trim(constraint);
  // A name is read as a phrase: a longer text is cut where a word ends, and says it was cut.
  const std::string_view excerpt = text::unicode_text::cut_at_word(text, kNameExcerptCharacters);
  return fmt::format("{}{}{}", constraint_name_prefix(constraint), excerpt, excerpt.size() < text.size() ? "\u2026" : "");
}

std::string constraint_name_prefix(std::string_view constraint) {
  return fmt::format("Constraint [{:08x}]: ", constraint_fnv1a_32(text::unicode_text::trim(constraint)));
}

}  // namespace quorvane::ingest::constraint_list
