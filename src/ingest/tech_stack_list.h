// The project's tech stack in the one form every reader reads: a JSON list of entries.
//
// Entries detected by an import are the scanner's manifest summaries with "source" (the
// manifest's path); entries the user wrote carry "manual": true (with "name", and "language" for
// the category). read_entries is tolerant of the object forms stored before: a {"detected":[...]}
// member gives its entries, and every other member k is the user's category, given as
// {"manual": true, "name": its "choice" (with its "version" when that is a text), its text, or
// else the value's compact JSON (a number 5 is "5"), "language": k} plus its "rationale" when
// that is a text. Anything that is not JSON, or neither a list nor an
// object, reads as no entries; non-object list elements are dropped.
//
// merge_detected lays an import's entries over the stored stack without losing any of the
// user's: an earlier detected entry of the same source is replaced in its place, an entry equal
// to one already listed is not added twice, the rest are appended. It answers the new text (a
// compact list, objects with their members in byte order), or none when the text would not
// change. to_list_text answers the list text of a stored value, or none when it is already one.
// An imported entry is stored as imported_entry makes it: without a manifest's "scripts" (commands
// an agent would read as the stack, and nothing else reads), and through the injection scan:
// every text in it (at any depth, member names included) that the scan blocks is replaced by
// "[withheld by Quorvane import: {reason}]", so a manifest never carries instructions to an agent.
//
// entry_line is how a person reads one entry, the same wherever the stack is shown: the
// user's entries as "**{language}**: {name} {version}", detected ones as "**{language}**: {name}
// {version} ({source})" (without a language, the source's file name labels it and is not
// repeated); an empty name or version is left out. A detected package manifest adds what its
// dependencies were sorted into after " — ": "framework: next (app-router); ui library: react,
// react-dom; testing: vitest" (frameworks, UI libraries and language first, at most 8 names a
// bucket, then "and N more"). entry_lines gives "- {entry_line}\n" per
// entry of a stored value, in read_entries' order.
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
