// Fuzz target for the Markdown marker-block editor (Cursor's rules file) and the fenced-line
// scan of the Antigravity steps block. Properties: nothing crashes; a strip leaves no block;
// reinstalling writes the same bytes as the first install; uninstalling restores the user's
// bytes exactly; the steps block leaves no block behind its uninstall, and over a text without
// one gives back the user's bytes (nothing when they were only white space).
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/lines.h"
#include "core/marker_block.h"
#include "db/hook.h"
#include "hook_install/emitters.h"
#include "hook_install/emitters/antigravity.h"

using namespace quorvane;

namespace {

constexpr std::string_view kBlock = "<!-- quorvane-managed-start v=1 project=p -->\n# rules\n<!-- quorvane-managed-end -->";

std::string install(std::string_view text) { return core::marker_block::append_block(core::marker_block::strip_blocks(text), kBlock); }

std::string emit(const std::vector<db::hook::Hook>& hooks, std::string_view existing, bool& ok) {
  auto emitted = hook_install::emitters::dispatch(hook_install::emitters::AgentId::Antigravity, hooks, existing,
                                                  {"p", "/project", "/opt/q/binaries/quorvane-hook"});
  ok = emitted.has_value();
  return ok ? emitted->merged_content : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (core::marker_block::has_block(core::marker_block::strip_blocks(text))) __builtin_trap();
  const std::string first = install(text);
  if (install(first) != first) __builtin_trap();
  // Uninstalling gives back the user's bytes: the text itself when it held no block.
  const std::string users = core::marker_block::strip_blocks(text);
  if (core::marker_block::strip_blocks(first) != users) __builtin_trap();
  if (!core::marker_block::has_block(text) && users != text) __builtin_trap();

  db::hook::Hook hook;
  hook.active = true;
  bool ok = false;
  const std::string with_steps = emit({hook}, text, ok);
  if (!ok) return 0;
  if (emit({hook}, with_steps, ok) != with_steps || !ok) __builtin_trap();
  const std::string without = emit({}, with_steps, ok);
  if (!ok || emit({}, text, ok) != without || !ok) __builtin_trap();
  bool fenced = false;
  for (std::string_view line : core::lines::split_lines(without)) {
    const std::string_view trimmed = core::lines::trim(line);
    fenced = fenced || trimmed == hook_install::emitters::antigravity::kStartMarker ||
             trimmed == hook_install::emitters::antigravity::kEndMarker;
  }
  if (fenced) __builtin_trap();
  bool had_block = false;
  for (std::string_view line : core::lines::split_lines(text)) {
    had_block = had_block || core::lines::trim(line) == hook_install::emitters::antigravity::kStartMarker;
  }
  if (!had_block && without != (core::lines::trim(text).empty() ? std::string() : text)) __builtin_trap();
  return 0;
}
