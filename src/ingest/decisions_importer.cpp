/*
 * Finds the decisions table in a project's reviewed architecture documents and stores its rows as
 * decision records. The database is asked for the first candidate document whose text really
 * reached the graph; that text is cut into lines, the table under the first decision heading is
 * read by column, and each row becomes a name, a rationale and optional forbidden globs. Rows
 * whose name is already recorded are left alone, and the rest are created inside one savepoint, so
 * a failure keeps none of them.
 */
#include "ingest/decisions_importer.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <set>

#include "text/unicode_text.h"
#include "core/strict_json.h"
#include "db/context_node.h"
#include "db/decision.h"
#include "db/file_mapping.h"
#include "db/savepoint.h"

namespace quorvane::ingest::decisions_importer {

namespace {

using text::unicode_text::to_lower;
using text::unicode_text::trim;

// Tried in this order; compared without regard to ASCII case.
constexpr std::string_view kDecisionDocuments[] = {"docs/architecture.md", "architecture.md", "ARCHITECTURE.md",
                                                   "docs/decisions.md",    "docs/adr.md",     "docs/specs.md"};

constexpr std::string_view kDecisionHeadingPhrases[] = {"decisions log", "decision log", "architectural decisions",
                                                        "architecture decisions", "decisions"};

// The lines are views into `text`, which must outlive them. A final newline yields one more, empty
// line, and empty text yields a single empty line; a carriage return before the newline is
// dropped, so "a\r\nb" gives "a" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Removes the outer bars so that they do not produce empty first and last cells: "| a | b |"
// becomes " a | b ". Callers trim first, because a space after the closing bar would keep it from
// being found.
std::string_view strip_bars(std::string_view text) {
  while (text.starts_with('|')) text.remove_prefix(1);
  while (text.ends_with('|')) text.remove_suffix(1);
  return text;
}

std::vector<std::string_view> split_at_bars(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t bar = text.find('|', start);
    if (bar == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, bar - start));
    start = bar + 1;
  }
}

// The phrase may stand anywhere in the heading, at any level and in any case: "## 3. Key
// Decisions" is lowered to "3. key decisions" and matches "decisions".
bool is_decision_heading(std::string_view line) {
  std::string_view heading = trim(line);
  if (heading.empty() || !heading.starts_with('#')) return false;
  while (heading.starts_with('#')) heading.remove_prefix(1);
  const std::string lowered = to_lower(trim(heading));
  for (auto phrase : kDecisionHeadingPhrases) {
    if (lowered.find(phrase) != std::string::npos) return true;
  }
  return false;
}

// "|---|:--:|" passes. A blank piece fails the row, so a table row of empty cells is not taken for
// the separator.
bool is_separator_row(std::string_view line) {
  const std::string_view trimmed = trim(line);
  if (!trimmed.starts_with('|')) return false;
  for (std::string_view piece : split_at_bars(strip_bars(trimmed))) {
    piece = trim(piece);
    if (piece.empty() || piece.find_first_not_of(":-") != std::string_view::npos) return false;
  }
  return true;
}

// The first header cell whose lower-cased text contains `word`.
std::optional<std::size_t> column_with(const std::vector<std::string>& header, std::string_view word) {
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (to_lower(header[i]).find(word) != std::string::npos) return i;
  }
  return std::nullopt;
}

// A column the header lacks and a row too short to reach it both read as an empty cell, so callers
// need one check. The view points into `cells`.
std::string_view cell_at(const std::vector<std::string>& cells, std::optional<std::size_t> column) {
  if (!column || *column >= cells.size()) return {};
  return trim(cells[*column]);
}

// Leading white space, hyphens, en dashes and em dashes, as a separator after a bold name.
std::string_view strip_leading_dashes(std::string_view text) {
  while (!text.empty()) {
    if (text.starts_with("\u2013") || text.starts_with("\u2014")) {
      text.remove_prefix(3);
    } else if (text.starts_with('-')) {
      text.remove_prefix(1);
    } else {
      const std::string_view trimmed = trim(text);
      if (trimmed.empty()) return trimmed;
      // The distance is meaningful because trim returns a view into the same characters. For "—
      // use X" the dash goes first, then one space is counted and removed, and the next pass finds
      // nothing leading and returns "use X".
      const std::size_t leading = static_cast<std::size_t>(trimmed.data() - text.data());
      if (leading == 0) return text;
      text.remove_prefix(leading);
    }
  }
  return text;
}

// A JSON array of the comma-separated globs, blanks skipped: "src/a, , lib/b" gives
// ["src/a","lib/b"], and a lone comma gives [].
std::optional<std::string> forbids_of(std::string_view cell) {
  nlohmann::json globs = nlohmann::json::array();
  std::size_t start = 0;
  while (start <= cell.size()) {
    std::size_t comma = cell.find(',', start);
    if (comma == std::string_view::npos) comma = cell.size();
    const std::string_view glob = trim(cell.substr(start, comma - start));
    if (!glob.empty()) globs.push_back(std::string(glob));
    start = comma + 1;
  }
  try {
    return globs.dump();
  } catch (const nlohmann::json::exception&) {
    // Text that is not UTF-8 cannot be written as JSON.
    return std::string("[]");
  }
}

// Whether the import really wrote the document's text into the graph: the node mapped to its path
// holds that text. A document the apply withheld as injected content (its node holds the inert
// placeholder) or never applied is no source of decisions.
Result<bool> written_document(db::Connection& conn, std::string_view project_id, std::string_view path,
                              std::string_view text) {
  auto node_id = db::file_mapping::find_context_node_id_by_source_path(conn, project_id, path);
  if (!node_id) return fail(node_id.error());
  if (!*node_id) return false;
  auto node = db::context_node::get_context_node(conn, **node_id);
  if (!node) return fail(node.error());
  // An exact comparison: a node whose content has changed since the import no longer vouches for
  // the document either.
  return node->content == text;
}

// The text of the first reviewed document at a candidate path whose text the import wrote, or none.
Result<std::optional<std::string>> find_document(db::Connection& conn, std::string_view project_id) {
  for (auto path : kDecisionDocuments) {
    // Takes the latest accepted or edited item of this path, the id settling ties. When that one
    // proves unusable the search moves on to the next path, not to an older item.
    auto stmt = conn.prepare(
        "SELECT content FROM ingestion_item WHERE project_id = ?1 AND lower(source_path) = lower(?2) "
        "AND status IN ('accepted', 'edited') ORDER BY updated_at DESC, id LIMIT 1");
    if (!stmt) return fail(stmt.error());
    if (auto bound = stmt->bind_all(project_id, path); !bound) return fail(bound.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) continue;
    auto content = stmt->text(0);
    if (!content) return fail(content.error());
    auto parsed = core::strict_json::parse_untrusted(*content);
    if (!parsed || !parsed->is_object()) continue;
    auto preview = parsed->find("preview");
    if (preview == parsed->end() || !preview->is_string() || preview->get_ref<const std::string&>().empty()) continue;
    auto written = written_document(conn, project_id, path, preview->get_ref<const std::string&>());
    if (!written) return fail(written.error());
    if (!*written) continue;
    return std::optional<std::string>(preview->get<std::string>());
  }
  return std::optional<std::string>{};
}

}  // namespace

// Header and data rows are both cut here, so a column index found in the header fits the cells of
// a row.
std::vector<std::string> parse_row(std::string_view line) {
  std::vector<std::string> cells;
  for (std::string_view piece : split_at_bars(strip_bars(trim(line)))) cells.emplace_back(trim(piece));
  return cells;
}

// "**Use SQLite** — one file" gives "Use SQLite" and "one file". Without a closing pair of
// asterisks the whole cell is the name and the rest is empty.
std::pair<std::string, std::string> split_bold_name(std::string_view cell) {
  if (cell.size() >= 2 && cell.starts_with("**")) {
    const std::size_t close = cell.find("**", 2);
    if (close != std::string_view::npos) {
      const std::string_view rest = strip_leading_dashes(trim(cell.substr(close + 2)));
      return {std::string(cell.substr(2, close - 2)), std::string(rest)};
    }
  }
  return {std::string(cell), std::string()};
}

// Reads a single table, the one under the first decision heading; if that section has no usable
// table the result is empty, even when a later heading would match. A row "| **Use SQLite** — one
// file | Accepted |" under "Decision" and "Status" becomes the name "Use SQLite" with the
// rationale "one file [Status: Accepted]".
std::vector<ParsedDecision> extract_decisions(std::string_view text) {
  const auto lines = split_lines(text);
  std::size_t at = 0;
  while (at < lines.size() && !is_decision_heading(lines[at])) ++at;
  if (at == lines.size()) return {};

  // The header row: the first bar-led line before any further heading.
  std::optional<std::size_t> header_at;
  for (++at; at < lines.size(); ++at) {
    const std::string_view trimmed = trim(lines[at]);
    // A new heading closes the section, so a table belonging to another topic is not read as
    // decisions.
    if (trimmed.starts_with('#')) return {};
    if (trimmed.starts_with('|')) {
      header_at = at;
      break;
    }
  }
  if (!header_at || *header_at + 1 >= lines.size() || !is_separator_row(lines[*header_at + 1])) return {};

  const auto header = parse_row(lines[*header_at]);
  const auto decision_column = column_with(header, "decision");
  if (!decision_column) return {};
  // A "status" column wins over a "state" one wherever they stand; with neither, the rationale
  // carries no status note.
  auto status_column = column_with(header, "status");
  if (!status_column) status_column = column_with(header, "state");
  const auto forbids_column = column_with(header, "forbid");

  std::vector<ParsedDecision> parsed;
  for (std::size_t row = *header_at + 2; row < lines.size(); ++row) {
    const std::string_view trimmed = trim(lines[row]);
    // The first line not led by a bar ends the table, whereas a row with an empty decision cell is
    // merely skipped.
    if (trimmed.empty() || !trimmed.starts_with('|')) break;
    const auto cells = parse_row(trimmed);
    const std::string_view decision_cell = cell_at(cells, decision_column);
    if (decision_cell.empty()) continue;
    auto [name, rest] = split_bold_name(decision_cell);
    std::string rationale(trim(rest));
    if (const std::string_view status = cell_at(cells, status_column); !status.empty()) {
      if (!rationale.empty()) rationale += ' ';
      rationale += fmt::format("[Status: {}]", status);
    }
    std::optional<std::string> forbids;
    if (const std::string_view globs = cell_at(cells, forbids_column); !globs.empty()) forbids = forbids_of(globs);
    parsed.push_back({std::string(trim(name)), std::move(rationale), std::move(forbids)});
  }
  return parsed;
}

// Gives the number of records created; no document, or no table in it, is a plain zero and not an
// error. Everything is read before the savepoint opens, so those early returns touch nothing.
Result<std::size_t> import_decisions_from_docs(db::Connection& conn, std::string_view project_id) {
  auto document = find_document(conn, project_id);
  if (!document) return fail(document.error());
  if (!*document) return std::size_t{0};
  const auto parsed = extract_decisions(**document);
  if (parsed.empty()) return std::size_t{0};

  auto existing = db::decision::list_decisions(conn, project_id);
  if (!existing) return fail(existing.error());
  std::set<std::string> known;
  // Names are compared exactly, case included. A repeated import therefore adds only new names and
  // does not update the rationale or globs of a recorded decision.
  for (const auto& decision : *existing) known.insert(decision.decision);

  // A transaction of its own, or nested in a caller's; rolled back unless released.
  auto unit = db::savepoint::Guard::open(conn, "decisions_import");
  if (!unit) return fail(unit.error());
  std::size_t created = 0;
  for (const auto& entry : parsed) {
    if (trim(entry.decision).empty() || known.contains(entry.decision)) continue;
    auto stored = db::decision::create_decision(
        conn, {.project_id = std::string(project_id), .decision = entry.decision, .rationale = entry.rationale,
               .made_by = "user"});
    // Returning here leaves the savepoint unreleased, which also undoes the records created by
    // earlier rows.
    if (!stored) return fail(stored.error());
    // The globs need the new record's id, so they are stored in a second step; the shared
    // savepoint keeps a decision from remaining without them when that step fails.
    if (entry.forbids) {
      if (auto stored_forbids = db::decision::set_forbids(conn, stored->id, *entry.forbids); !stored_forbids) {
        return fail(stored_forbids.error());
      }
    }
    ++created;
  }
  if (auto released = unit->release(); !released) return fail(released.error());
  return created;
}

}  // namespace quorvane::ingest::decisions_importer
