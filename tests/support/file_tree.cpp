/*
 * Turns a folder into a map from relative path to content, and back. A file's entry carries its
 * mode in front of its bytes, so one string comparison covers both, and restoring parses the same
 * form that reading wrote. The masking and sorting helpers change such maps in memory, for
 * comparisons between runs.
 */
#include "support/file_tree.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include "support/fault_loop.h"

namespace quorvane::testing {

namespace fs = std::filesystem;

Tree tree_of(const fs::path& root) {
  Tree tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string relative = entry.path().lexically_relative(root).string();
    if (entry.is_directory()) {
      tree[relative] = "folder";
      continue;
    }
    struct stat info {};
    ::lstat(entry.path().c_str(), &info);
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // The mask drops the file type bits and keeps the permissions, written in decimal: 0600
    // becomes "mode 384".
    tree[relative] = "mode " + std::to_string(info.st_mode & 07777) + "\n" + bytes.str();
  }
  return tree;
}

Tree masked_tree(const Tree& tree) {
  Tree out;
  for (const auto& [path, content] : tree) out[path] = masked(content);
  return out;
}

// Touches just the ignore file at the root. A last line without a newline gains one, so both trees
// of a comparison should pass through here.
Tree in_any_order(Tree tree) {
  auto ignore = tree.find(".gitignore");
  if (ignore == tree.end()) return tree;
  std::istringstream in(ignore->second);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  ignore->second.clear();
  for (const auto& line : lines) ignore->second += line + "\n";
  return tree;
}

void restore_tree(const fs::path& root, const Tree& tree) {
  for (const auto& entry : fs::directory_iterator(root)) fs::remove_all(entry.path());
  for (const auto& [path, content] : tree) {
    if (content == "folder") {
      fs::create_directories(root / path);
      continue;
    }
    const std::size_t newline = content.find('\n');
    // In "mode 384\nabc" the newline is at 8, so the three characters from 5 on are the mode and
    // the bytes start at 9.
    const auto mode = static_cast<mode_t>(std::stoul(content.substr(5, newline - 5)));
    fs::create_directories((root / path).parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are written before a
    // possibly read-only mode is set.
    std::ofstream(root / path, std::ios::binary) << content.substr(newline + 1);
    ::chmod((root / path).c_str(), mode);
  }
}

std::string differences(const Tree& got, const Tree& want) {
  std::string out;
  for (const auto& [path, content] : got) {
    auto other = want.find(path);
    if (other == want.end()) {
      out += "extra " + path + "\n";
    } else if (other->second != content) {
      out += "changed " + path + "\n";
    }
  }
  for (const auto& [path, content] : want) {
    if (!got.contains(path)) out += "missing " + path + "\n";
  }
  return out;
}

}  // namespace quorvane::testing
