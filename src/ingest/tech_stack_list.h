// The project's tech stack in the one form every reader reads: a JSON list of entries.
//
// read_entries reads a stored stack (the older object forms too; anything else is no entries);
// merge_detected lays an import's entries over it without losing the user's (none when nothing
// would change); to_list_text converts a stored value; imported_entry makes an imported entry
// safe to store (scripts dropped, blocked texts withheld); entry_line and entry_lines render
// entries for a person.
// How it does this, and why: NOTES.md beside this file ("Tech stack list").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvane::ingest::tech_stack_list {

nlohmann::json read_entries(std::string_view stored);

std::optional<std::string> merge_detected(std::string_view stored, const std::vector<nlohmann::json>& detected);

std::optional<std::string> to_list_text(std::string_view stored);

nlohmann::json imported_entry(const nlohmann::json& entry);
std::string entry_line(const nlohmann::json& entry);
std::string entry_lines(std::string_view stored);

}  // namespace quorvane::ingest::tech_stack_list
