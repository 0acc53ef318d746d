/*
 * Runs the first-pass scan and reduces its items to three parts: a tree text, a map of selected
 * files and one joined string of instruction files. scan_codebase is the entry point; it hands the
 * scan to shape_for_worker and writes the result out with to_json. Each item is tested for the
 * tree first, then for an instruction path, then for its category, and goes to the first part that
 * claims it. Both kinds of file text pass through extract_text_content before their size is
 * checked.
 */
#include "scan/novicoder_scan.h"

#include <array>

#include "repo/repo_root.h"
#include "scan/scan_json.h"
#include "scan/scanner.h"

namespace quorvane::scan::novicoder_scan {

namespace ps = scan;

namespace {

// Entries must be lower case, as they are compared with a lowered path. They are matched as
// endings, so "docs/CLAUDE.md" counts, and so does "my-claude.md".
constexpr std::array<std::string_view, 6> kInstructionSuffixes = {"claude.md",  "agents.md",    "gemini.md",
                                                                  "copilot.md", ".cursorrules", ".windsurfrules"};
constexpr std::array<std::string_view, 5> kSelectedCategories = {"ci", "doc", "schema", "config", "environment"};

bool is_instruction_path(std::string_view source_path) {
  const std::string lowered = repo::ascii_lower(source_path);
  for (std::string_view suffix : kInstructionSuffixes) {
    if (lowered.ends_with(suffix)) return true;
  }
  return false;
}

bool is_selected_category(std::string_view category) {
  for (std::string_view selected : kSelectedCategories) {
    if (category == selected) return true;
  }
  return false;
}

}  // namespace

// The ordered JSON type keeps the three members in the order they are assigned here, while the
// files come out sorted by path because they are held in a std::map.
void to_json(nlohmann::ordered_json& out, const NovicoderScanResult& result) {
  out = nlohmann::ordered_json::object();
  out["directory_tree"] = result.directory_tree;
  nlohmann::ordered_json files = nlohmann::ordered_json::object();
  for (const auto& [path, text] : result.selected_file_contents) files[path] = text;
  out["selected_file_contents"] = std::move(files);
  out["imported_context"] = result.imported_context;
}

// The keys are tried in a fixed order and a non-string value is passed over: {"text": 5, "body":
// "x"} gives "x".
std::string extract_text_content(std::string_view content) {
  auto value = ps::parse_json_bounded(content);
  if (!value) return std::string(content);
  if (value->is_object()) {
    for (const char* key : {"text", "preview", "content", "body"}) {
      auto found = value->find(key);
      if (found != value->end() && found->is_string()) return found->get<std::string>();
    }
  }
  // The replace handler substitutes invalid UTF-8; the default one would throw.
  return value->dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

NovicoderScanResult shape_for_worker(const ps::ScanResult& scan) {
  NovicoderScanResult result;
  for (const auto& item : scan.items) {
    if (item.title == "Directory Structure") {
      auto value = ps::parse_json_bounded(item.content);
      if (value && value->is_object()) {
        auto tree = value->find("tree");
        if (tree != value->end() && tree->is_string()) result.directory_tree = tree->get<std::string>();
      }
      continue;
    }
    // Tested before the category, so an instruction file scanned as "doc" joins the imported
    // context and not the selected files.
    if (is_instruction_path(item.source_path)) {
      std::string text = extract_text_content(item.content);
      // An oversized text is skipped whole and the loop goes on: with 23000 bytes gathered, a text
      // of 1500 is left out but a later one of 900 is still added. Headings already written count
      // towards the gathered size.
      if (result.imported_context.size() + text.size() > kImportedContextBudget) continue;
      result.imported_context += result.imported_context.empty() ? "--- " : "\n\n--- ";
      result.imported_context += item.source_path;
      result.imported_context += " ---\n\n";
      result.imported_context += text;
      continue;
    }
    if (!is_selected_category(item.category)) continue;
    std::string text = extract_text_content(item.content);
    // The limit is in characters and not bytes, and the cut uses the matching prefix helper. The
    // truncation note is added on top of the limit.
    if (repo::utf8_length(text) > kSelectedFileChars) {
      text = std::string(repo::utf8_prefix(text, kSelectedFileChars));
      text += kSelectedFileTruncation;
    }
    // If two items share a source path, the later text replaces the earlier.
    result.selected_file_contents[item.source_path] = std::move(text);
  }
  return result;
}

Result<nlohmann::ordered_json> scan_codebase(const std::filesystem::path& root) {
  auto scan = ps::scan_pass1(root);
  if (!scan) return fail(scan.error());
  nlohmann::ordered_json answer;
  to_json(answer, shape_for_worker(*scan));
  return answer;
}

}  // namespace quorvane::scan::novicoder_scan
