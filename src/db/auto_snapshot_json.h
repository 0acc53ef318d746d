// The compact JSON text of a snapshot record written straight from a statement's columns.
//
// A snapshot's records are kept as text and shared between snapshots by that text, so the text
// written here is byte for byte what nlohmann::ordered_json(record).dump() gives for the record
// the row maps to: keys in the record's field order, strings escaped as dump() escapes them
// (quote, backslash and the control characters; \b \t \n \f \r short, the others as \u00xx in
// lower-case hex; everything else, non-ASCII included, as it is), numbers in dump()'s shortest
// round-trip form, absent optionals as null. It saves the three passes of mapping a row into a
// record, the record into a JSON value and the value into text.
//
// append_row reads `layout.size()` columns from `first_column` on, one per key, and appends the
// record's object to `out`. A column of the wrong type fails as the record's row mapper fails
// (the same Database error); text that is not valid UTF-8, which dump() refuses, fails with a
// Serialization error naming the key. `out` is left as it was on failure.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::db::auto_snapshot::record_json {

enum class Field {
  kText,          // a required text
  kOptionalText,  // a text, or null for NULL
  kFlag,          // an integer written as true (non-zero) or false
  kOptionalReal,  // a number (a stored integer read as a real), or null for NULL
};

struct Column {
  std::string_view key;
  Field field;
};

// The columns of each big member's record, in its to_json key order.
inline constexpr Column kNodeColumns[] = {
    {"id", Field::kText},
    {"project_id", Field::kText},
    {"name", Field::kText},
    {"type", Field::kText},
    {"scope_level", Field::kText},
    {"scope_name", Field::kText},
    {"content", Field::kText},
    {"active", Field::kFlag},
    {"phase_id", Field::kOptionalText},
    {"task_id", Field::kOptionalText},
    {"created_at", Field::kText},
    {"updated_at", Field::kText},
};
inline constexpr Column kEdgeColumns[] = {
    {"id", Field::kText},
    {"source_node_id", Field::kText},
    {"target_node_id", Field::kText},
    {"relationship", Field::kText},
    {"origin", Field::kText},
    {"confidence", Field::kOptionalReal},
    {"last_verified_at", Field::kOptionalText},
    {"signals_json", Field::kText},
    {"created_at", Field::kText},
};
inline constexpr Column kMappingColumns[] = {
    {"id", Field::kText},           {"project_id", Field::kText},
    {"glob_pattern", Field::kText}, {"context_node_id", Field::kText},
    {"created_at", Field::kText},
};

// Appends `text` as a JSON string; false (and `out` as it was) when it is not valid UTF-8.
bool append_string(std::string& out, std::string_view text);

// Appends `value` as dump() writes a double: null when not finite.
void append_number(std::string& out, double value);

Status append_row(const Statement& row, int first_column, std::span<const Column> layout, std::string& out);

}  // namespace quorvane::db::auto_snapshot::record_json
