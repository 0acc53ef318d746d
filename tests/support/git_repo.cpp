/*
 * Drives the git command through the shell to give a test a small repository of its own. Each
 * command string first changes into the repository's folder, so the test's own working directory
 * stays as it is. Files go straight to disk and reach the history only when a commit stages them.
 */
#include "support/git_repo.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace quorvane::testing {

namespace {

// Makes one single-quoted shell word. A quote inside closes the word, adds an escaped quote and
// opens it again, so it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

GitRepo::GitRepo(bool init) {
  if (init && !git("init -q -b main")) throw std::runtime_error("git init failed");
}

void GitRepo::write(const std::string& relative, const std::string& content) const {
  const auto target = path() / relative;
  std::filesystem::create_directories(target.parent_path());
  std::ofstream(target, std::ios::binary | std::ios::trunc) << content;
}

void GitRepo::remove(const std::string& relative) const { std::filesystem::remove(path() / relative); }

// The arguments reach the shell as they stand: a caller quotes what must stay one word. Identity
// and signing are fixed here so that a commit needs no configuration from the machine.
bool GitRepo::git(const std::string& arguments) const {
  const std::string command = "cd " + quoted(path().string()) +
                              " && GIT_CONFIG_NOSYSTEM=1 git -c user.name=Tess -c user.email=tess@example.test "
                              "-c commit.gpgsign=false " +
                              arguments + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

std::string GitRepo::commit(const std::string& message) const {
  if (!git("add -A") || !git("commit -q --allow-empty -m " + quoted(message))) {
    throw std::runtime_error("git commit failed");
  }
  return head();
}

std::string GitRepo::head() const {
  const std::string command = "cd " + quoted(path().string()) + " && git rev-parse HEAD 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  char buffer[128] = {};
  std::string out;
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace quorvane::testing
