// Fuzz target for the editors of the agents' files, run as an install and an uninstall would run
// them on a user's project: the three agent installers (Claude Code, Codex, Cursor) and the five
// native hook emitters written through the same first-state records the hook routes use. The
// first byte picks the user's file, the rest is its content (random bytes: BOM, CR LF, lone CR,
// NUL, JSON with comments, broken TOML...). Properties: nothing crashes; after install and
// uninstall of each agent the user's file holds its own bytes again, or was set aside as a backup
// holding them (the rule for malformed configuration), and nothing else is left in the project.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "db/hook.h"
#include "hook_install/emitters.h"
#include "integrations/agents.h"
#include "integrations/originals.h"

using namespace quorvane;
namespace fs = std::filesystem;
namespace emitters = quorvane::hook_install::emitters;
namespace in = quorvane::integrations;

namespace {

// The application's own rules file (`.cursor/rules/quorvane.mdc`) is not among them: its
// frontmatter is the application's, so a user's frontmatter there does not come back.
constexpr const char* kFiles[] = {
    ".claude/settings.json", ".claude/settings.local.json", ".mcp.json",        ".codex/config.toml",
    ".codex/hooks.json",     ".cursor/hooks.json",          ".cursor/mcp.json", ".gemini/settings.json",
    "AGENTS.md",             ".gitignore",
};

// A folder in memory when the system has one: every write of an install is flushed to stable
// storage, which on a disk costs milliseconds a file and made the target crawl.
std::string scratch_pattern() {
  if (const char* chosen = std::getenv("QUORVANE_FUZZ_SCRATCH"); chosen && *chosen) {
    return std::string(chosen) + "/quorvane-agent-files-fuzz-XXXXXX";
  }
  if (::access("/dev/shm", W_OK) == 0) return "/dev/shm/quorvane-agent-files-fuzz-XXXXXX";
  return "/tmp/quorvane-agent-files-fuzz-XXXXXX";
}

const fs::path& scratch() {
  static const fs::path dir = [] {
    std::string name = scratch_pattern();
    const char* made = ::mkdtemp(name.data());
    if (!made) __builtin_trap();
    // The first-state records live in the application's data folder: a private one for this run.
    ::setenv("XDG_DATA_HOME", (fs::path(made) / "data").c_str(), 1);
    ::setenv("HOME", (fs::path(made) / "home").c_str(), 1);
    return fs::path(made);
  }();
  return dir;
}

std::map<std::string, std::string> files_under(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    out[it->path().lexically_relative(dir).string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

// The project holds the user's file as it was, or a backup of it does; nothing else is there.
void check_given_back(const fs::path& root, const std::string& relative, const std::string& bytes) {
  const auto files = files_under(root);
  if (files.empty()) __builtin_trap();
  for (const auto& [name, content] : files) {
    if (content != bytes) __builtin_trap();
    if (name != relative && !(name.starts_with(relative) && name.find(".quorvane-backup-") != std::string::npos)) {
      __builtin_trap();
    }
  }
}

std::vector<db::hook::Hook> records() {
  std::vector<db::hook::Hook> hooks(2);
  hooks[0].trigger_event = "pre_tool_use";
  hooks[0].action = "/opt/q/guard.sh";
  hooks[0].active = true;
  hooks[1].trigger_event = "stop";
  hooks[1].action = "${QUORVANE_HOOK_BIN} stop";
  hooks[1].active = true;
  return hooks;
}

// One pass of a hook route: the emitter's text over the file as it is, written the way the route
// writes it (an install through the first-state record, an uninstall handing the file back).
void hook_route(const in::InstallContext& context, emitters::AgentId agent, bool uninstall) {
  auto root = core::project_file::Root::open(context.project_root);
  if (!root) __builtin_trap();
  const std::string relative = emitters::relative_target(agent).string();
  auto target = root->target(relative);
  if (!target) return;
  auto existing = core::project_file::read_text(*target);
  if (!existing) return;
  static const std::vector<db::hook::Hook> hooks = records();
  const emitters::EmitContext emit{context.project_id, root->real(), context.hook_client, !uninstall};
  auto emitted = emitters::dispatch(agent, uninstall ? std::vector<db::hook::Hook>{} : hooks, existing->value_or(""), emit);
  if (!emitted) return;  // the route answers 400 and writes nothing
  const auto kind = emitted->format == emitters::ConfigFormat::Json ? in::originals::Kind::Json : in::originals::Kind::Text;
  if (uninstall || emitted->merged_content.empty()) {
    (void)in::originals::finish(context.project_id, *root, relative, emitted->merged_content, kind,
                                core::project_file::Privacy::Shared);
    in::originals::sweep_folders(context.project_id, *root);
  } else {
    (void)in::originals::write(context.project_id, *root, relative, emitted->merged_content, kind,
                               core::project_file::Privacy::Shared);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string relative = kFiles[data[0] % std::size(kFiles)];
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const fs::path root = scratch() / "project";

  in::InstallContext context{"fuzz", root, std::string(64, 'a'), in::build_hooks(), 4242, "/opt/q/quorvane-hook"};
  context.session_digest = "digest";
  context.approve_mcp = true;

  auto fresh = [&] {
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::remove_all(scratch() / "data", ec);
    fs::create_directories((root / relative).parent_path());
    std::ofstream(root / relative, std::ios::binary) << bytes;
  };
  for (const in::AgentInstaller* installer : in::all_installers()) {
    fresh();
    if (in::run_install(*installer, context)) {
      if (!in::run_uninstall(*installer, context)) __builtin_trap();
    }
    check_given_back(root, relative, bytes);
  }
  for (emitters::AgentId agent : emitters::kAllAgents) {
    fresh();
    hook_route(context, agent, false);
    hook_route(context, agent, true);
    check_given_back(root, relative, bytes);
  }
  return 0;
}
