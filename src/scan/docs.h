// The documentation stage: one doc, architecture or spec item per human-written document.
//
// scan_docs gives one item per human-written document of the repository (each file once; no
// licence files, no agent folders, regular files only); the stage never fails. classify_md names
// a path's category ("doc", "architecture" or "spec"); own_document_text removes the
// application's managed blocks from a document.
// How it does this, and why: NOTES.md beside this file ("Documentation stage").
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "repo/ignore_rules.h"
#include "repo/repo_root.h"
#include "scan/scan_records.h"

namespace quorvane::scan::stages {

inline constexpr std::size_t kDocPreviewChars = 80000;

struct DocFlags {
  bool architecture = false;
  bool spec = false;
  bool any = false;
};

bool has_whole_word(std::string_view text, std::string_view word);

std::string classify_md(std::string_view path);

bool is_markdown_name(std::string_view file_name);

// The document's text without the application's managed blocks; none when nothing is left
// but white space of a document that held such a block.
std::optional<std::string> own_document_text(std::string text);

Status scan_docs(const repo::RepoRoot& repo, const repo::IgnoreSet& ignore, Items& items, DocFlags& flags);

}  // namespace quorvane::scan::stages
