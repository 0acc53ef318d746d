// A folder's files as one value, for tests that compare what an operation left with what was
// there before or what a whole run leaves.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace quorvane::testing {

// Every folder and file under a root: a folder by its relative path ("folder"), a file with its
// mode and bytes ("mode 384\n..."). Links are not followed.
using Tree = std::map<std::string, std::string>;

Tree tree_of(const std::filesystem::path& root);

// Each file's content masked (masked()): ids, tokens and times made equal.
Tree masked_tree(const Tree& tree);

// The tree with the ignore file's lines sorted: the managed lines may come back in another
// order after a line was missed once.
Tree in_any_order(Tree tree);

// Puts `tree` back under `root` in place of whatever is there (the folder itself stays).
void restore_tree(const std::filesystem::path& root, const Tree& tree);

// "extra {path}", "changed {path}", "missing {path}" lines, empty when the trees are equal.
std::string differences(const Tree& got, const Tree& want);

}  // namespace quorvane::testing
