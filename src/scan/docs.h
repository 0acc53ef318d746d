// The documentation stage: one doc, architecture or spec item per human-written document.
//
// scan_docs looks, in this order, at the well-known root files (README.md, ARCHITECTURE.md,
// LICENSE ...: their table category, confidence 1.0), the documentation folders of the root
// (docs, doc, documentation, adr, decisions, .cursor, content, plans, and .github/copilot; every
// Markdown file down to eight levels), the monorepo containers (app, apps, packages, crates,
// services, modules, libs; their files and their children's, and documentation folders met
// there), the root's own Markdown files (agent artefacts excepted), and the documents beside a
// package manifest in the root and five levels below. Markdown is the extension md, mdx or rst in
// any case. Every file is taken once (source paths compared without regard to ASCII case, earlier
// items included); its category is classify_md of its path, its content {"preview": the first
// 80000 characters}, confidence 0.9. The walks test paths against the (reduced) ignore set and
// the agent artefacts, and read regular files only. DocFlags records whether any document, an
// architecture one or a specification was taken. The stage never fails.
//
// classify_md lower-cases the path ("\" as "/"): "doc" when it contains "superpowers/",
// "architecture" when "architecture" or "design" is a whole word, "spec" for "spec", "specs",
// "specification", "requirement" or "requirements", else "doc". has_whole_word finds the word
// with a non-word byte (anything but an ASCII letter, digit or "_") or the text's edge on each
// side, resuming after a rejected occurrence.
//
// Neither licence files nor anything under an agent's own folder (.claude/, .codex/, .cursor/,
// .gemini/) are taken (is_licence_file, is_agent_config_path). own_document_text removes the
// application's managed blocks from a document (the ones it writes into AGENTS.md and the
// like); a document that held nothing else gives no item.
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
