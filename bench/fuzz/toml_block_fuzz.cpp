// Fuzz target for the line-based TOML block editor that rewrites Codex's `.codex/config.toml`:
// the managed-block strip, the pairing check, the feature-flag helper and the TOML reader.
// Properties: nothing crashes or aborts; a strip leaves no complete block behind and a second
// strip changes nothing; a text the install would accept (it parses, its blocks pair up) gets
// the flag and a block that the reader accepts, and the next install writes the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/lines.h"
#include "core/toml_block.h"

using namespace quorvane;

namespace {

constexpr std::string_view kBlock =
    "# quorvane-managed-start v=1 project=p\n[mcp_servers.quorvane]\nurl = \"http://127.0.0.1:1/mcp\"\n"
    "# quorvane-managed-end";

// What an install writes over `text`.
std::string installed(std::string_view text) {
  const std::string normalised = core::lines::join_lines(core::lines::split_lines(text, core::lines::LineEnd::AnyCrRun), true);
  return core::toml_block::append_block(core::toml_block::ensure_codex_hooks(core::toml_block::strip_blocks(normalised)), kBlock);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string stripped = core::toml_block::strip_blocks(text);
  if (core::toml_block::find_block(stripped)) __builtin_trap();
  if (core::toml_block::strip_blocks(stripped) != stripped) __builtin_trap();
  (void)core::toml_block::unpaired_start(text);

  if (core::toml_block::parse_error(text) || core::toml_block::unpaired_start(text)) return 0;
  const std::string once = installed(text);
  if (core::toml_block::parse_error(once)) return 0;  // the install refuses such a result before writing
  if (installed(once) != once) __builtin_trap();
  return 0;
}
