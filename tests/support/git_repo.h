// A real git repository in a temporary folder, driven with the git command, for the tests of
// change tracking: write, remove and commit files, read HEAD.
#pragma once

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace quorvane::testing {

class GitRepo {
 public:
  // `init` false leaves an empty folder (no repository).
  explicit GitRepo(bool init = true);

  const std::filesystem::path& path() const { return dir_.path(); }
  void write(const std::string& relative, const std::string& content) const;
  void remove(const std::string& relative) const;
  // Stages everything and commits; answers the new HEAD.
  std::string commit(const std::string& message) const;
  // Runs `git <arguments>` in the repository; false when it fails.
  bool git(const std::string& arguments) const;
  std::string head() const;

 private:
  TempDir dir_;
};

}  // namespace quorvane::testing
