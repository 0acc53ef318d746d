/*
 * Turns a summary of what was found, plus a look at the root folder, into a list of gaps, each
 * with a category, a message and a JSON array of places to look. analyse_gaps tests each input on
 * its own. Only the structure and architecture gaps read the repository; the others carry fixed
 * text.
 */
#include "scan/gaps.h"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "repo/ignore_rules.h"
#include "scan/manifests.h"
#include "scan/scan_json.h"

namespace quorvane::scan {

namespace fs = std::filesystem;

namespace {

bool marks_a_project(const repo::DirEntry& entry) {
  if (stages::manifest_language(entry.name) || repo::iequals_ascii(entry.name, "package.json")) return true;
  auto extension = repo::extension_of(entry.name);
  return extension &&
         (repo::iequals_ascii(*extension, "md") || repo::iequals_ascii(*extension, "mdx") || repo::iequals_ascii(*extension, "rst"));
}

// The single repository folder the root merely holds, if it looks like that.
std::optional<std::string> single_repository_folder(const repo::RepoRoot& repo) {
  // A root with its own .git is the repository itself, whatever folders it holds.
  if (repo.exists(repo.path() / ".git")) return std::nullopt;
  // The pointers refer to elements of listing, which must stay alive and unchanged until the name
  // is copied out.
  std::vector<const repo::DirEntry*> candidates;
  const auto listing = repo.read_dir_entries(repo.path());
  for (const auto& entry : listing) {
    if (entry.is_dir()) {
      if (entry.name.starts_with('.') || repo::is_default_ignore_dir(entry.name)) continue;
      candidates.push_back(&entry);
    } else if (marks_a_project(entry)) {
      return std::nullopt;
    }
  }
  // With shop/ as the one candidate folder and shop/.git present the result is shop; a second
  // candidate, or a README.md beside it, gives none.
  if (candidates.size() != 1 || !repo.exists(fs::path(candidates[0]->path) / ".git")) return std::nullopt;
  return candidates[0]->name;
}

// Names match in any case, as file or folder alike, but the array holds fixed spellings. It is
// never empty: a root with none of the three still gives README.md.
std::string architecture_sources(const repo::RepoRoot& repo) {
  const auto listing = repo.read_dir_entries(repo.path());
  auto has = [&](std::string_view name) {
    for (const auto& entry : listing) {
      if (repo::iequals_ascii(entry.name, name)) return true;
    }
    return false;
  };
  nlohmann::json sources = nlohmann::json::array();
  if (has("readme.md")) sources.push_back("README.md");
  if (has("docs")) sources.push_back("docs/");
  if (has("src")) sources.push_back("src/");
  if (sources.empty()) sources.push_back("README.md");
  return compact_json(sources);
}

}  // namespace

// The checks are independent, so a repository without documents can get the architecture, spec and
// doc gaps together.
std::vector<ScannedGap> analyse_gaps(const repo::RepoRoot& repo, const GapInputs& found) {
  std::vector<ScannedGap> gaps;
  if (auto folder = single_repository_folder(repo)) {
    gaps.push_back({"structure",
                    "This folder contains a single repository at '" + *folder +
                        "/' \u2014 the import root looks one level too high. Re-import from that folder for full "
                        "coverage.",
                    compact_json(nlohmann::json::array({*folder}))});
  }
  if (!found.architecture_found) {
    gaps.push_back({"architecture", "No architecture documentation found", architecture_sources(repo)});
  }
  if (!found.spec_found) {
    gaps.push_back({"spec", "No specification or requirements documentation found", R"(["README.md","docs/"])"});
  }
  if (!found.any_doc_found) gaps.push_back({"doc", "No documentation files found at all", R"(["README.md"])"});
  if (!found.has_schema_item) {
    gaps.push_back({"schema", "No database schema found (Prisma, Drizzle, Django models, etc.)",
                    R"(["prisma/schema.prisma","src/db/","models/"])"});
  }
  if (!found.has_environment_item) {
    gaps.push_back(
        {"environment", "No environment template found (.env.example)", R"([".env.example",".env.template"])"});
  }
  return gaps;
}

}  // namespace quorvane::scan
