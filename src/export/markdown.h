// The Markdown mirror: a readable copy of one project's governance data, in a folder of the
// project's own inside the .quorvane folder of a base directory (the application's data directory):
// "<base>/.quorvane/projects/<project id>/". Each project has its own mirror, so an export of one
// project never overwrites another's files. A project id that is not made of letters, digits, '-'
// and '_' names no folder and fails the export (Io).
//
// Files in that folder: project.md (export_project), phases/NN-slug.md, one per phase with its
// tasks (export_phases), decisions.md (export_decisions), hooks.md (export_hooks) and
// context-nodes.md (export_context_nodes). export_all runs the five in that order and stops at the
// first failure. Each writer reads what it needs first and then replaces its whole file atomically;
// a failed read leaves the file as it was. Nothing reads the mirror back and nothing in it is ever
// deleted: a renamed or deleted phase leaves its old file. The caller holds the main database,
// which serialises every export; the mirror takes no lock of its own.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::export_::markdown {

// requires: main read, for the whole export.

Status export_all(db::Connection& conn, const std::filesystem::path& base, std::string_view project_id);
Status export_project(db::Connection& conn, const std::filesystem::path& base, std::string_view project_id);
Status export_phases(db::Connection& conn, const std::filesystem::path& base, std::string_view project_id);
Status export_decisions(db::Connection& conn, const std::filesystem::path& base, std::string_view project_id);
Status export_hooks(db::Connection& conn, const std::filesystem::path& base, std::string_view project_id);
Status export_context_nodes(db::Connection& conn, const std::filesystem::path& base, std::string_view project_id);

}  // namespace quorvane::export_::markdown
