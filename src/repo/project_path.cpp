#include "repo/project_path.h"

#include <fstream>
#include <utility>

namespace quorvane::repo::project_path {

namespace {

namespace fs = std::filesystem;

// The first line of a small file, without its line end; none when unreadable or large.
std::optional<std::string> first_line_of(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) > 4096 || ec) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// `relative` (to `checkout`, lexically normal) as the answer.
ProjectPath answer(fs::path checkout, fs::path relative) {
  // A trailing slash names the same folder.
  if (!relative.empty() && relative.filename().empty()) relative = relative.parent_path();
  if (relative.empty() || relative == ".") return {Place::Project, std::move(checkout), {}};
  if (*relative.begin() == "..") return {};
  return {Place::File, std::move(checkout), relative.generic_string()};
}

// The target's real path: the deepest part of it that exists with its links resolved, then the
// rest as written (a file about to be created), lexically normal; none when not even the file
// system's root resolves.
std::optional<fs::path> real_path_of(const fs::path& target) {
  std::error_code ec;
  fs::path existing = target;
  fs::path rest;
  for (;;) {
    fs::path real = fs::canonical(existing, ec);
    if (!ec) return (rest.empty() ? real : real / rest).lexically_normal();
    if (!existing.has_relative_path()) return std::nullopt;
    rest = rest.empty() ? existing.filename() : existing.filename() / rest;
    existing = existing.parent_path();
  }
}

}  // namespace

ProjectPath locate(const std::optional<fs::path>& root, std::string_view target) {
  // No file's path holds a NUL byte; the system calls would read the text only up to it.
  if (target.find('\0') != std::string_view::npos) return {};
  const fs::path path{std::string(target)};
  if (path.is_relative()) return answer(root.value_or(fs::path()), path.lexically_normal());
  if (!root) return {};
  std::error_code ec;
  const fs::path real_root = fs::canonical(*root, ec);
  if (ec) return {};
  auto real = real_path_of(path);
  if (!real) return {};
  // A worktree's files are the same files of the project, relative to its own root.
  fs::path checkout = real_root;
  if (auto worktree = worktree_root(real_root, *real)) checkout = std::move(*worktree);
  fs::path relative = real->lexically_relative(checkout);
  return answer(std::move(checkout), std::move(relative));
}

std::optional<fs::path> worktree_root(const fs::path& real_root, const fs::path& real_path) {
  std::error_code ec;
  const fs::path worktrees = fs::canonical(real_root / ".git" / "worktrees", ec);
  if (ec) return std::nullopt;
  for (fs::path at = real_path; !at.empty(); at = at.parent_path()) {
    // The main checkout's own files.
    if (at == real_root) return std::nullopt;
    const fs::path dot_git = at / ".git";
    const auto status = fs::symlink_status(dot_git, ec);
    if (fs::is_regular_file(status)) {
      auto line = first_line_of(dot_git);
      if (!line || !line->starts_with("gitdir: ")) return std::nullopt;
      fs::path named = line->substr(8);
      if (named.is_relative()) named = at / named;
      const fs::path record = fs::canonical(named, ec);
      if (ec || record.parent_path() != worktrees) return std::nullopt;
      auto back = first_line_of(record / "gitdir");
      if (!back) return std::nullopt;
      const fs::path back_path = fs::canonical(*back, ec);
      if (ec || back_path != fs::canonical(dot_git, ec) || ec) return std::nullopt;
      return at;
    }
    // A repository of its own, a folder or a link named .git: not a worktree of this one.
    if (fs::exists(status)) return std::nullopt;
    if (at == at.parent_path()) break;
  }
  return std::nullopt;
}

}  // namespace quorvane::repo::project_path
