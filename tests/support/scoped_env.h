// Environment variables set or removed for one test and restored afterwards, and a fresh
// home with its XDG directories for tests that touch the user's folders.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace quorvane::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Sets the variable to `value`, or removes it when there is none.
  ScopedEnv(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      set(name, *value);
    } else {
      unset(name);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  void set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void save(const std::string& name) {
    if (saved_.contains(name)) return;
    const char* value = std::getenv(name.c_str());
    saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }

  std::map<std::string, std::optional<std::string>> saved_;
};

// HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR inside a temporary directory.
struct IsolatedHome {
  TempDir root;
  ScopedEnv env;
  std::filesystem::path home = root / "home";
  std::filesystem::path data = root / "data";
  std::filesystem::path runtime = root / "run";

  IsolatedHome() {
    std::filesystem::create_directories(home);
    env.set("HOME", home.string());
    env.set("XDG_DATA_HOME", data.string());
    env.set("XDG_RUNTIME_DIR", runtime.string());
  }
  std::filesystem::path app_data() const { return data / "dev.quorvane.app"; }
};

}  // namespace quorvane::testing
