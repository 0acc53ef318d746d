/*
 * Walks the folder tree and turns each recognised manifest into a tech_stack item. scan_manifests
 * starts the recursion at the root with one Descent shared by every level; each level reads its
 * listing once and uses it for finding manifests, pairing them with lockfiles and choosing
 * subfolders. A package.json is opened and parsed, while other manifests are labelled from their
 * name alone through a static table. Results are appended to the caller's Items, a folder's own
 * before those of its subfolders.
 */
#include "scan/manifests.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/utf8_lossy.h"
#include "logging/log.h"
#include "scan/classify.h"
#include "scan/scan_json.h"

namespace quorvane::scan::stages {

namespace fs = std::filesystem;

namespace {

// manifest_language uses a row's position here as the index of its name in the lookup table, so
// both must keep the same order. package.json is absent because walk_manifests handles it on its
// own path.
constexpr std::array<std::pair<std::string_view, std::string_view>, 30> kManifests = {{
    {"Cargo.toml", "Rust"},
    {"pyproject.toml", "Python"},
    {"requirements.txt", "Python"},
    {"requirements-dev.txt", "Python"},
    {"setup.py", "Python"},
    {"setup.cfg", "Python"},
    {"Pipfile", "Python"},
    {"environment.yml", "Python"},
    {"go.mod", "Go"},
    {"build.gradle", "Java/Kotlin"},
    {"build.gradle.kts", "Kotlin"},
    {"settings.gradle", "Java/Kotlin"},
    {"settings.gradle.kts", "Kotlin"},
    {"Gemfile", "Ruby"},
    {"composer.json", "PHP"},
    {"pom.xml", "Java"},
    {"mix.exs", "Elixir"},
    {"pubspec.yaml", "Dart"},
    {"CMakeLists.txt", "C/C++"},
    {"meson.build", "C/C++"},
    {"conanfile.txt", "C/C++"},
    {"conanfile.py", "C/C++"},
    {"vcpkg.json", "C/C++"},
    {"WORKSPACE", "Bazel"},
    {"WORKSPACE.bazel", "Bazel"},
    {"MODULE.bazel", "Bazel"},
    {"main.tf", "Terraform"},
    {"terraform.tf", "Terraform"},
    {"Pulumi.yaml", "Pulumi"},
    {"Chart.yaml", "Helm"},
}};

// The candidates are in order of preference; the first one present wins.
struct LockfileRow {
  std::string_view manifest;
  std::vector<std::string_view> candidates;
};

const std::vector<LockfileRow>& lockfile_table() {
  static const std::vector<LockfileRow> table = {
      {"package.json", {"package-lock.json", "yarn.lock", "pnpm-lock.yaml", "bun.lockb"}},
      {"Cargo.toml", {"Cargo.lock"}},
      {"pyproject.toml", {"poetry.lock", "uv.lock", "pdm.lock", "Pipfile.lock"}},
      {"Gemfile", {"Gemfile.lock"}},
      {"composer.json", {"composer.lock"}},
      {"go.mod", {"go.sum"}},
      {"mix.exs", {"mix.lock"}},
      {"pubspec.yaml", {"pubspec.lock"}},
  };
  return table;
}

// A missing key, or a document that is not an object, gives an empty object. A key that is present
// is copied whatever its type, so callers may receive something other than an object.
nlohmann::json member_or_empty(const nlohmann::json& document, const char* key) {
  if (!document.is_object()) return nlohmann::json::object();
  auto found = document.find(key);
  return found == document.end() ? nlohmann::json::object() : *found;
}

// No lockfile becomes an explicit JSON null, so the "lockfile" member is present in every item.
nlohmann::json lockfile_value(const std::optional<std::string>& lockfile) {
  return lockfile ? nlohmann::json(*lockfile) : nlohmann::json(nullptr);
}

// Adds at most one item, and returns without adding when the file can't be read whole, isn't UTF-8
// or doesn't parse. A missing or non-string name isn't a reason to stop: it stays empty and the
// title ends after the dash.
void add_package_item(const repo::RepoRoot& repo, const repo::DirEntry& entry, const fs::path& dir,
                      std::span<const repo::DirEntry> listing, Items& items) {
  auto bytes = repo.read_prefix(entry.path, kMaxPackageJsonBytes);
  // An incomplete read means the file went past the size limit, and a cut document must not reach
  // the parser.
  if (!bytes || !bytes->complete || !core::utf8::is_utf8(bytes->data)) return;
  auto document = parse_json_bounded(bytes->data);
  if (!document) return;
  std::string name;
  if (document->is_object()) {
    if (auto found = document->find("name"); found != document->end() && found->is_string()) {
      name = found->get<std::string>();
    }
  }
  nlohmann::json dependencies = member_or_empty(*document, "dependencies");
  nlohmann::json dev_dependencies = member_or_empty(*document, "devDependencies");
  nlohmann::json content = nlohmann::json::object();
  content["classified"] = classify::classify_all_deps(dependencies, dev_dependencies);
  content["framework_profile"] = classify::detect_framework_profile(dependencies, dev_dependencies, repo, dir);
  content["lockfile"] = lockfile_value(find_lockfile_for(listing, "package.json"));
  content["name"] = name;
  content["scripts"] = member_or_empty(*document, "scripts");
  // Moved only at this point, because the classifier and the profile detector above still read
  // both objects.
  content["dependencies"] = std::move(dependencies);
  content["devDependencies"] = std::move(dev_dependencies);
  items.push_back({"tech_stack", entry.relative, "Node.js \u2014 " + name, compact_json(content), 1.0});
}

}  // namespace

// The name table is built on the first call and reused. Its find gives a row number, which then
// selects the language from kManifests.
std::optional<std::string_view> manifest_language(std::string_view file_name) {
  static const repo::NameTable kTable = [] {
    std::vector<std::string_view> names;
    for (const auto& row : kManifests) names.push_back(row.first);
    return repo::NameTable(names);
  }();
  auto row = kTable.find(file_name);
  if (!row) return std::nullopt;
  return kManifests[*row].second;
}

// Candidates form the outer loop, so the table's preference decides and not the listing order:
// with both yarn.lock and package-lock.json beside package.json, package-lock.json is returned. A
// manifest without a row, such as pom.xml, gives nullopt.
std::optional<std::string> find_lockfile_for(std::span<const repo::DirEntry> entries, std::string_view manifest_name) {
  for (const auto& row : lockfile_table()) {
    if (!repo::iequals_ascii(row.manifest, manifest_name)) continue;
    for (std::string_view candidate : row.candidates) {
      for (const auto& entry : entries) {
        if (!repo::iequals_ascii(entry.name, candidate)) continue;
        // A folder bearing the lockfile's name doesn't count; the search then goes on to the next
        // candidate.
        if (entry.is_file()) return entry.name;
        break;
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// The depth test comes before the read, so a folder at depth 8 is still listed but its subfolders
// are not.
void walk_manifests(const repo::RepoRoot& repo, repo::Descent& descent, const std::string& dir, const repo::IgnoreSet& ignore,
                    Items& items, std::size_t depth) {
  if (depth > 8) return;
  const auto listing = repo.read_dir_entries(dir);
  for (const auto& entry : listing) {
    if (!entry.is_file()) continue;
    if (repo::iequals_ascii(entry.name, "package.json")) {
      add_package_item(repo, entry, dir, listing, items);
    } else if (auto language = manifest_language(entry.name)) {
      nlohmann::json content = nlohmann::json::object();
      content["language"] = *language;
      content["lockfile"] = lockfile_value(find_lockfile_for(listing, entry.name));
      items.push_back({"tech_stack", entry.relative, std::string(*language) + " project", compact_json(content), 1.0});
    }
  }
  // A second pass over the same listing, so that every manifest of this folder is added before any
  // from below it.
  for (const auto& entry : listing) {
    if (!entry.is_dir()) continue;
    const std::string& relative = entry.relative;
    if (repo::is_ignored(relative, ignore) || repo::is_agent_artifact(relative)) continue;
    // The value from enter stays in scope for the whole recursive call, and a folder for which it
    // comes back empty is skipped.
    if (auto step = descent.enter(entry)) walk_manifests(repo, descent, entry.path, ignore, items, depth + 1);
  }
}

Status scan_manifests(const repo::RepoRoot& repo, const repo::IgnoreSet& ignore, Items& items) {
  repo::Descent descent(repo);
  walk_manifests(repo, descent, repo.path(), ignore, items, 0);
  logging::info("scan stage complete", {{"stage", "manifests"}});
  return {};
}

}  // namespace quorvane::scan::stages
