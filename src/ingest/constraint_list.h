// The project's constraints as every reader reads them: the spec-node sync, the session digest
// and whatever else shows them to an agent or a person.
//
// parse_constraints gives the texts of a constraints JSON array: strings, and objects' string
// "constraint" members, trimmed; empty ones and every other element are skipped. Not an array:
// no constraints. constraint_node_name is the name of a constraint's node, "Constraint
// [{:08x}]: {}" from the trimmed text: its 32-bit FNV-1a hash and the text itself when it has at
// most 48 characters, else its beginning of at most 48 characters cut where a word ends, followed
// by "…". constraint_name_prefix is the name's part before the excerpt, "Constraint [{:08x}]: ",
// which names of one text share whatever their excerpt.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvane::ingest::constraint_list {

std::vector<std::string> parse_constraints(std::string_view constraints_json);
std::string constraint_node_name(std::string_view constraint);
std::string constraint_name_prefix(std::string_view constraint);

}  // namespace quorvane::ingest::constraint_list
