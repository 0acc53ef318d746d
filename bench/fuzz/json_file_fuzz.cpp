// Fuzz target for the JSON read-merge of agents' configuration files: the strict reader
// (repeated members, nesting depth) and the merge of the JSON hook emitters over whatever the
// file holds. Properties: nothing crashes; an accepted document is written and read back to
// the same value; a merge the emitter accepts is stable (merging its result again changes
// nothing) and parses under the same strict rules.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/json_file.h"
#include "db/hook.h"
#include "hook_install/emitters.h"

using namespace quorvane;
namespace emitters = quorvane::hook_install::emitters;

namespace {

std::vector<db::hook::Hook> records() {
  std::vector<db::hook::Hook> hooks(2);
  hooks[0].trigger_event = "pre_shell_execution";
  hooks[0].action = "/opt/q/guard.sh";
  hooks[0].active = true;
  hooks[1].trigger_event = "stop";
  hooks[1].action = "./mine.sh";
  hooks[1].tool_filter = "";
  hooks[1].active = true;
  return hooks;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto document = core::json_file::parse_config(text)) {
    if (auto pretty = core::json_file::pretty_text(*document)) {
      auto again = core::json_file::parse_config(*pretty);
      if (!again || *again != *document) __builtin_trap();
    }
  }

  static const std::vector<db::hook::Hook> hooks = records();
  for (auto agent : {emitters::AgentId::ClaudeCode, emitters::AgentId::Cursor, emitters::AgentId::Gemini}) {
    auto once = emitters::dispatch(agent, hooks, text, {"p", "/project", "/opt/q/binaries/quorvane-hook"});
    if (!once) continue;
    if (!core::json_file::parse_config(once->merged_content)) __builtin_trap();
    auto twice =
        emitters::dispatch(agent, hooks, once->merged_content, {"p", "/project", "/opt/q/binaries/quorvane-hook"});
    if (!twice || twice->merged_content != once->merged_content) __builtin_trap();
  }
  return 0;
}
