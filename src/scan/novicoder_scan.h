// The compact picture of a codebase that the first-run conversation asks for.
//
// shape_for_worker takes a scan's items in order: the "Directory Structure" item gives the tree
// text; an agent instruction file (source path ending, ASCII case ignored, in claude.md,
// agents.md, gemini.md, copilot.md, .cursorrules or .windsurfrules) joins imported_context as
// "--- {path} ---\n\n{text}" ("\n\n" between files) while the gathered text plus the new text
// stay within 24000 bytes (a larger file is left out, later ones may still fit); ci, doc,
// schema, config and environment items go into selected_file_contents under their path, cut to
// 12000 characters plus "\n\n… (truncated)\n". Other items and the gaps are not used.
// extract_text_content gives an item's text: the first of "text", "preview", "content", "body"
// holding a string, else the content as JSON indented by two spaces, or the content itself when
// it is not JSON. scan_codebase runs the first-pass scan on a resolved root and answers the
// shaped result as {"directory_tree", "selected_file_contents", "imported_context"}. Nothing is
// stored.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "scan/scan_records.h"

namespace quorvane::scan::novicoder_scan {

inline constexpr std::size_t kImportedContextBudget = 24000;
inline constexpr std::size_t kSelectedFileChars = 12000;
inline constexpr std::string_view kSelectedFileTruncation = "\n\n\u2026 (truncated)\n";

struct NovicoderScanResult {
  std::string directory_tree;
  std::map<std::string, std::string> selected_file_contents;
  std::string imported_context;
};

void to_json(nlohmann::ordered_json& out, const NovicoderScanResult& result);

std::string extract_text_content(std::string_view content);

NovicoderScanResult shape_for_worker(const scan::ScanResult& scan);

Result<nlohmann::ordered_json> scan_codebase(const std::filesystem::path& root);

}  // namespace quorvane::scan::novicoder_scan
