// A real temporary project folder for installer tests, with readers that parse what was
// written the way the agents would.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "core/project_file.h"
#include "core/text_file.h"
#include "integrations/agents.h"
#include "integrations/installer.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"

namespace quorvane::integrations::test {

namespace fs = std::filesystem;

inline constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The hook client built beside the application binary: the commands the installers write run
// it for real.
inline fs::path built_hook_client() { return quorvane::testing::build_dir() / "quorvane-hook"; }

struct ProjectDir {
  testing::TempDir dir;
  fs::path root = dir.path() / "repo";

  ProjectDir() { fs::create_directories(root); }

  core::project_file::Root opened() const {
    auto opened = core::project_file::Root::open(root);
    EXPECT_TRUE(opened) << opened.error().display();
    return std::move(*opened);
  }
  InstallContext context(uint16_t port = 4242, std::string project_id = "p1") const {
    return InstallContext{std::move(project_id), root, kToken, build_hooks(), port, built_hook_client()};
  }
  fs::path at(const std::string& relative) const { return root / relative; }
  bool exists(const std::string& relative) const { return fs::exists(at(relative)); }
  std::string text(const std::string& relative) const {
    auto read = core::text_file::read_text(at(relative));
    EXPECT_TRUE(read) << relative;
    return read ? *read : std::string();
  }
  nlohmann::json json(const std::string& relative) const {
    nlohmann::json value = nlohmann::json::parse(text(relative), nullptr, false);
    EXPECT_FALSE(value.is_discarded()) << relative;
    return value;
  }
  toml::table toml(const std::string& relative) const { return toml::parse(text(relative)); }
  void put(const std::string& relative, const std::string& content) const {
    fs::create_directories(at(relative).parent_path());
    std::ofstream(at(relative), std::ios::binary) << content;
  }
  unsigned mode(const std::string& relative) const {
    struct stat info {};
    EXPECT_EQ(::stat(at(relative).c_str(), &info), 0) << relative;
    return info.st_mode & 0777;
  }
};

// The mode a new shared file gets: 0644 under the process's umask.
inline unsigned new_shared_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0644u & ~static_cast<unsigned>(mask);
}

// Paths of a report as texts relative to the root.
inline std::vector<std::string> relative(const std::vector<fs::path>& paths, const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& path : paths) out.push_back(path.lexically_relative(root).string());
  return out;
}

}  // namespace quorvane::integrations::test
