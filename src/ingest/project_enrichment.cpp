/*
 * Fills gaps in a project's metadata with text taken from its imported documents.
 * enrich_project_metadata first decides which fields are open, then loads documents through
 * load_ingested_preview, which passes on a text only if the mapped node still holds it. Overview
 * prose comes from find_overview_paragraph, lists from extract_section_from_probes, and both rest
 * on find_matching_heading to locate a section. The extraction helpers work on plain text and
 * touch no database. All findings are collected before the single update, so a read failure on the
 * way leaves the project as it was.
 */
#include "ingest/project_enrichment.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "text/unicode_text.h"
#include "core/lines.h"
#include "db/context_node.h"
#include "db/decision.h"
#include "db/file_mapping.h"
#include "db/project.h"
#include "db/project_import.h"
#include "repo/repo_root.h"
#include "scan/scan_json.h"

namespace quorvane::ingest::project_enrichment {

namespace {

namespace ut = text::unicode_text;
using repo::utf8_length;
using repo::utf8_prefix;

// Order is priority: an earlier document with a usable paragraph wins. Entries are lower case
// because load_ingested_preview looks up by lower-case path.
const std::vector<std::string_view> OVERVIEW_FILES = {"readme.md", "claude.md", ".claude/claude.md", "agents.md",
                                                      "app/inititialization.md"};
// Probes are matched as substrings of a lower-cased heading, so "what is" also finds "What is this
// tool?". Their order has no effect; the position of the heading in the document decides.
const std::vector<std::string_view> OVERVIEW_HEADINGS = {"repository overview",
                                                         "project overview",
                                                         "overview",
                                                         "about",
                                                         "description",
                                                         "goal",
                                                         "goals",
                                                         "introduction",
                                                         "intro",
                                                         "summary",
                                                         "what is",
                                                         "what does"};
// Short probes such as "code" or "must" match any heading that contains them, for example "Code
// style".
const std::vector<std::string_view> CONSTRAINT_HEADINGS = {
    "coding constraints", "constraints", "requirements", "rules",      "must", "code guidelines", "code",
    "guidelines",         "principles",  "standards",    "conventions"};
const std::vector<std::string_view> NON_GOAL_HEADINGS = {"non-goals",    "non goals", "nongoals", "out of scope",
                                                         "not in scope", "won't do",  "wont do",  "will not"};
// Searched in this order, and the first document that yields items ends the search. Keep the
// entries lower case: extract_section_from_probes also compares them with lowered paths to avoid
// reading a document twice.
const std::vector<std::string_view> SECTION_FILES = {"docs/architecture.md", "docs/specs.md", "docs/spec.md",
                                                     "architecture.md",      "specs.md",      "spec.md",
                                                     ".claude/claude.md",    "readme.md"};

// Limits both the list written as constraints and the list compared in mirrors_decisions. The two
// must share it: with 45 usable decisions 40 are written, and a comparison against all 45 would no
// longer recognise them.
constexpr std::size_t kMaxDecisionTexts = 40;
constexpr std::size_t kMaxParagraphChars = 800;
constexpr std::size_t kMaxSectionItems = 40;
constexpr std::size_t kMaxSectionItemChars = 240;

bool is_ascii_digit_byte(char c) { return c >= '0' && c <= '9'; }

// The text of a bullet or numbered item line (already trimmed), or none.
std::optional<std::string_view> item_text(std::string_view line) {
  // The space after the marker is required, so "**Bold** text" and "---" are not taken for items.
  if (line.size() >= 2 && (line[0] == '-' || line[0] == '*' || line[0] == '+') && line[1] == ' ') {
    return line.substr(2);
  }
  if (line.starts_with('(')) {
    std::size_t i = 1;
    while (i < line.size() && is_ascii_digit_byte(line[i])) ++i;
    // In "(12) text" the digits end at i = 3, the bracket and the space fill 3 and 4, and the item
    // starts at 5. At least one digit is needed, so "(a) text" is no item.
    if (i > 1 && i + 1 < line.size() && line[i] == ')' && line[i + 1] == ' ') return line.substr(i + 2);
    return std::nullopt;
  }
  std::size_t i = 0;
  while (i < line.size() && is_ascii_digit_byte(line[i])) ++i;
  // "3. Foo" gives "Foo", while "3.1 Foo" gives none because the character after the dot is not a
  // space.
  if (i > 0 && i + 1 < line.size() && (line[i] == ')' || line[i] == '.' || line[i] == ':') && line[i + 1] == ' ') {
    return line.substr(i + 2);
  }
  return std::nullopt;
}

// The document text of a finding's content: its non-empty "preview".
std::optional<std::string> preview_of(const std::optional<std::string>& content) {
  // Absent content, unreadable JSON, a non-object and a missing, non-text or empty preview all
  // give none rather than an error, so one odd finding does not stop the enrichment.
  if (!content) return std::nullopt;
  auto value = scan::parse_json_bounded(*content);
  if (!value || !value->is_object()) return std::nullopt;
  auto preview = value->find("preview");
  if (preview == value->end() || !preview->is_string()) return std::nullopt;
  std::string text = preview->get<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

// The document's text when the import really wrote it into the graph: the node mapped to its
// path holds that text. A document the apply withheld (its node holds the inert placeholder the
// injection scan left) is not read, so its text reaches no project field either.
Result<std::optional<std::string>> written_document(db::Connection& conn, std::string_view project_id,
                                                    std::string_view path, std::optional<std::string> text) {
  // None means there is nothing to use, and callers move on to the next document; a failed result
  // means a database read went wrong and ends the whole run.
  if (!text) return text;
  auto node_id = db::file_mapping::find_context_node_id_by_source_path(conn, project_id, path);
  if (!node_id) return fail(node_id.error());
  if (!*node_id) return std::optional<std::string>{};
  auto node = db::context_node::get_context_node(conn, **node_id);
  if (!node) return fail(node.error());
  // The comparison is exact, so a node whose content was changed after the import also rules its
  // document out.
  if (node->content != *text) return std::optional<std::string>{};
  return text;
}

// Whether the constraints text is a JSON list of strings equal to the decision texts.
bool mirrors_decisions(std::string_view constraints, const std::vector<std::string>& decisions) {
  // Count, order and text must all agree. One decision added or reworded since the list was
  // written makes it count as the project's own constraints, which are then kept.
  auto value = scan::parse_json_bounded(constraints);
  if (!value || !value->is_array() || value->size() != decisions.size()) return false;
  for (std::size_t i = 0; i < decisions.size(); ++i) {
    if (!(*value)[i].is_string() || (*value)[i].get<std::string>() != decisions[i]) return false;
  }
  return true;
}

// Makes two passes over all documents: a named overview heading in a later document beats a plain
// title in an earlier one.
std::optional<std::string> find_overview_paragraph(const std::vector<std::string>& documents) {
  for (const auto& document : documents) {
    auto lines = core::lines::split_lines(document);
    // Only the first matching heading of each document is tried; if no paragraph follows it, the
    // search goes on with the next document.
    if (auto heading = find_matching_heading(lines, OVERVIEW_HEADINGS, 0)) {
      if (auto paragraph = gather_paragraph(lines, *heading)) return paragraph;
    }
  }
  for (const auto& document : documents) {
    auto lines = core::lines::split_lines(document);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Needs exactly one "#" and a space, so "## Setup" does not count as a title.
      if (!core::lines::trim_start(lines[i]).starts_with("# ")) continue;
      if (auto paragraph = gather_paragraph(lines, i)) return paragraph;
      // Only the first title of a document is tried, whether or not text follows it.
      break;
    }
  }
  return std::nullopt;
}

}  // namespace

// True means the field may be filled. Blank text, "[]", an object and text that does not parse all
// count as empty; a list with a single blank string does not.
bool json_array_is_empty(std::string_view text) {
  if (ut::trim(text).empty()) return true;
  auto value = scan::parse_json_bounded(text);
  return !value || !value->is_array() || value->empty();
}

std::string to_json_array(const std::vector<std::string>& texts) {
  return scan::compact_json(nlohmann::json(texts));
}

// Returns the index of the first line at or after start that begins with "#" and contains any
// probe. "## 2. Project Overview" becomes "2. project overview" and matches "overview". The level
// is ignored and no space after the "#" is needed.
std::optional<std::size_t> find_matching_heading(const std::vector<std::string_view>& lines,
                                                 const std::vector<std::string_view>& probes, std::size_t start) {
  for (std::size_t i = start; i < lines.size(); ++i) {
    std::string_view line = ut::trim(lines[i]);
    if (!line.starts_with('#')) continue;
    while (line.starts_with('#')) line.remove_prefix(1);
    const std::string heading = ut::to_lower(ut::trim(line));
    for (std::string_view probe : probes) {
      if (heading.find(ut::to_lower(probe)) != std::string::npos) return i;
    }
  }
  return std::nullopt;
}

// Joins the lines below the heading with single spaces until a blank line ends the paragraph.
std::optional<std::string> gather_paragraph(const std::vector<std::string_view>& lines, std::size_t heading) {
  std::string paragraph;
  for (std::size_t i = heading + 1; i < lines.size(); ++i) {
    std::string_view line = ut::trim(lines[i]);
    if (line.empty()) {
      // Blank lines between the heading and the text are skipped; only one after some text ends
      // the paragraph.
      if (paragraph.empty()) continue;
      break;
    }
    // A heading or code fence met before any text leaves the paragraph empty, which gives none, so
    // text of a following section is never borrowed.
    if (line.starts_with('#') || line.starts_with("```")) break;
    if (!paragraph.empty()) paragraph += ' ';
    paragraph.append(line);
    // Stops once 800 characters are reached, since further lines would be cut off anyway. The last
    // line may overshoot, which is why the result is still cut below.
    if (utf8_length(paragraph) > kMaxParagraphChars - 1) break;
  }
  std::string result(utf8_prefix(ut::trim(paragraph), kMaxParagraphChars));
  if (result.empty()) return std::nullopt;
  return result;
}

std::vector<std::string> extract_bulleted_section(std::string_view text, const std::vector<std::string_view>& probes) {
  const auto lines = core::lines::split_lines(text);
  std::size_t start = 0;
  // A matching heading without items does not end the search: it resumes on the line below, so a
  // bare "Rules" title can be followed by a "Coding rules" section that holds the list.
  while (auto heading = find_matching_heading(lines, probes, start)) {
    std::vector<std::string> items;
    for (std::size_t i = *heading + 1; i < lines.size() && items.size() < kMaxSectionItems; ++i) {
      std::string_view line = ut::trim(lines[i]);
      // Any heading ends the section, a deeper one too, so items under a subheading are not
      // collected with it.
      if (line.starts_with('#')) break;
      if (line.empty()) continue;
      auto rest = item_text(line);
      // Prose and continuation lines are dropped, so a wrapped item keeps only its first line.
      // Nested items come out flat because the indentation is already trimmed.
      if (!rest) continue;
      std::string_view item = ut::trim(*rest);
      if (item.empty()) continue;
      items.emplace_back(utf8_prefix(item, kMaxSectionItemChars));
    }
    if (!items.empty()) return items;
    start = *heading + 1;
  }
  return {};
}

Result<std::optional<std::string>> load_ingested_preview(db::Connection& conn, std::string_view project_id,
                                                         std::string_view lower_path) {
  auto content = db::project_import::find_reviewed_content_by_lower_path(conn, project_id, lower_path);
  if (!content) return fail(content.error());
  return written_document(conn, project_id, lower_path, preview_of(*content));
}

// Items come from one document only and are never merged across documents. An empty list means
// that no document had a matching section with items.
Result<std::vector<std::string>> extract_section_from_probes(db::Connection& conn, std::string_view project_id,
                                                             const std::vector<std::string_view>& probes) {
  for (std::string_view path : SECTION_FILES) {
    auto document = load_ingested_preview(conn, project_id, path);
    if (!document) return fail(document.error());
    if (!*document) continue;
    auto items = extract_bulleted_section(**document, probes);
    if (!items.empty()) return items;
  }
  auto paths = db::project_import::list_reviewed_instruction_doc_paths(conn, project_id);
  if (!paths) return fail(paths.error());
  for (const auto& path : *paths) {
    const std::string lowered = repo::ascii_lower(path);
    // These were already searched in the loop above. Comparing the lowered path catches
    // "README.md" as "readme.md".
    if (std::find(SECTION_FILES.begin(), SECTION_FILES.end(), lowered) != SECTION_FILES.end()) continue;
    auto content = db::project_import::find_reviewed_content_by_path(conn, project_id, path);
    if (!content) return fail(content.error());
    auto written = written_document(conn, project_id, path, preview_of(*content));
    if (!written) return fail(written.error());
    const auto& document = *written;
    if (!document) continue;
    auto items = extract_bulleted_section(*document, probes);
    if (!items.empty()) return items;
  }
  return std::vector<std::string>{};
}

Status enrich_project_metadata(db::Connection& conn, std::string_view project_id) {
  auto project = db::project::get_project(conn, project_id);
  if (!project) return fail(project.error());
  const bool description_missing = ut::trim(project->description).empty();
  // The placeholder goal has to match exactly, without trimming or case folding.
  const bool goal_missing = ut::trim(project->goal_statement).empty() || project->goal_statement == "Imported project";
  const bool constraints_missing = json_array_is_empty(project->constraints);
  const bool non_goals_missing = json_array_is_empty(project->non_goals);

  // Needed before the early return below, since constraints that only repeat the decisions keep
  // the run going even when every field is filled.
  auto decisions = db::decision::list_decisions(conn, project_id);
  if (!decisions) return fail(decisions.error());
  std::vector<std::string> decision_texts;
  for (const auto& decision : *decisions) {
    if (decision_texts.size() == kMaxDecisionTexts) break;
    if (!ut::trim(decision.decision).empty()) decision_texts.push_back(decision.decision);
  }
  const bool mirrors =
      !constraints_missing && !decision_texts.empty() && mirrors_decisions(project->constraints, decision_texts);
  if (!description_missing && !goal_missing && !constraints_missing && !non_goals_missing && !mirrors) return {};

  std::vector<std::string> overview_documents;
  for (std::string_view path : OVERVIEW_FILES) {
    auto document = load_ingested_preview(conn, project_id, path);
    if (!document) return fail(document.error());
    if (*document) overview_documents.push_back(std::move(**document));
  }
  const auto candidate = find_overview_paragraph(overview_documents);
  // One paragraph may fill both fields, so a project missing both gets the same text twice.
  std::optional<std::string> description = description_missing ? candidate : std::nullopt;
  std::optional<std::string> goal = goal_missing ? candidate : std::nullopt;

  std::optional<std::string> constraints;
  if (constraints_missing || mirrors) {
    auto section = extract_section_from_probes(conn, project_id, CONSTRAINT_HEADINGS);
    if (!section) return fail(section.error());
    if (!section->empty()) {
      constraints = to_json_array(*section);
    } else if (constraints_missing && !decision_texts.empty()) {
      // Fallback for missing constraints only. When the present ones mirror the decisions, writing
      // this list would store the same content again, so they are left alone.
      constraints = to_json_array(decision_texts);
    }
  }
  std::optional<std::string> non_goals;
  if (non_goals_missing) {
    auto section = extract_section_from_probes(conn, project_id, NON_GOAL_HEADINGS);
    if (!section) return fail(section.error());
    if (!section->empty()) non_goals = to_json_array(*section);
  }
  // Without anything found the project is not written at all. An absent value in the call below
  // stands for a field this run does not fill.
  if (!description && !goal && !constraints && !non_goals) return {};
  auto updated = db::project::update_project(conn, project_id, std::nullopt, description, goal, std::nullopt,
                                             constraints, non_goals, std::nullopt);
  if (!updated) return fail(updated.error());
  return {};
}

}  // namespace quorvane::ingest::project_enrichment
