#include "context_engine/topology/extractor.h"

#include <stdexcept>
#include <vector>

#include "context_engine/topology/extractors/db_fk.h"
#include "context_engine/topology/extractors/desktop_ipc.h"
#include "context_engine/topology/extractors/go_import.h"
#include "context_engine/topology/extractors/kotlin_import.h"
#include "context_engine/topology/extractors/python_import.h"
#include "context_engine/topology/extractors/rust_routes.h"
#include "context_engine/topology/extractors/rust_use.h"
#include "context_engine/topology/extractors/sidecar_ipc.h"
#include "context_engine/topology/extractors/ts_import.h"
#include "context_engine/topology/extractors/ui_rest.h"
#include "core/unicode_space.h"

namespace quorvane::context_engine::topology::extractor {

namespace {

// Unicode White_Space, as a bracket class RE2 understands.
constexpr std::string_view kUnicodeSpaceClass = R"([\t\n\x0B\f\r\x{85}\p{Z}])";

// Decodes the code point at `pos` (0 bytes on a malformed sequence).
std::size_t decode(std::string_view text, std::size_t pos, char32_t& out) {
  const auto b = static_cast<unsigned char>(text[pos]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || pos + len > text.size()) return 0;
  out = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t i = 1; i < len; ++i) out = (out << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  return len;
}

// Bytes of the white-space code point that ends at `end` (0 when none).
std::size_t space_before(std::string_view text, std::size_t end) {
  std::size_t start = end;
  while (start > 0 && end - start < 4) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
  }
  char32_t c = 0;
  const std::size_t len = decode(text, start, c);
  return len == end - start && core::is_unicode_white_space(c) ? len : 0;
}

}  // namespace

std::size_t NodeRefHash::operator()(const NodeRef& ref) const {
  std::size_t h = std::hash<std::string>{}(ref.kind);
  h = h * 31 + std::hash<std::string>{}(ref.name);
  h = h * 31 + (ref.qualifier ? std::hash<std::string>{}(*ref.qualifier) + 1 : 0);
  return h;
}

std::vector<std::unique_ptr<Extractor>> registered_extractors() {
  std::vector<std::unique_ptr<Extractor>> list;
  list.push_back(std::make_unique<extractors::db_fk::DbFkExtractor>());
  list.push_back(std::make_unique<extractors::go_import::GoImportExtractor>());
  list.push_back(std::make_unique<extractors::kotlin_import::KotlinImportExtractor>());
  list.push_back(std::make_unique<extractors::python_import::PythonImportExtractor>());
  list.push_back(std::make_unique<extractors::rust_routes::RustRoutesExtractor>());
  list.push_back(std::make_unique<extractors::rust_use::RustUseExtractor>());
  list.push_back(std::make_unique<extractors::sidecar_ipc::SidecarIpcExtractor>());
  list.push_back(std::make_unique<extractors::desktop_ipc::DesktopIpcExtractor>());
  list.push_back(std::make_unique<extractors::ts_import::TsImportExtractor>());
  list.push_back(std::make_unique<extractors::ui_rest::UiRestExtractor>());
  return list;
}

void for_each_line(std::string_view text, const std::function<void(std::string_view, int64_t)>& visit) {
  int64_t number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    visit(line, ++number);
    start = end + 1;
  }
}

std::string_view skip_leading_ws(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = 0;
    const std::size_t len = decode(text, pos, c);
    if (len == 0 || !core::is_unicode_white_space(c)) break;
    pos += len;
  }
  return text.substr(pos);
}

std::string_view trim_unicode_ws(std::string_view text) {
  text = skip_leading_ws(text);
  while (!text.empty()) {
    const std::size_t len = space_before(text, text.size());
    if (len == 0) break;
    text.remove_suffix(len);
  }
  return text;
}

std::unique_ptr<RE2> compile_pattern(std::string_view pattern) {
  std::string rewritten;
  rewritten.reserve(pattern.size() + 32);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      if (pattern[i + 1] == 's') {
        rewritten += kUnicodeSpaceClass;
      } else {
        rewritten += pattern.substr(i, 2);
      }
      ++i;
      continue;
    }
    rewritten += pattern[i];
  }
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(rewritten, options);
  // The patterns are constants of this program; one that does not compile is a fault of ours.
  if (!re->ok()) throw std::logic_error("valid regex");
  return re;
}

void for_each_match(const RE2& re, std::string_view text,
                    const std::function<void(std::span<const std::string_view>, std::size_t)>& visit) {
  const int groups = re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> pieces(static_cast<std::size_t>(groups) + 1);
  std::vector<std::string_view> views(static_cast<std::size_t>(groups));
  const re2::StringPiece whole(text.data(), text.size());
  std::size_t pos = 0;
  while (pos <= text.size()) {
    if (!re.Match(whole, pos, text.size(), RE2::UNANCHORED, pieces.data(), groups + 1)) return;
    const std::size_t start = static_cast<std::size_t>(pieces[0].data() - text.data());
    const std::size_t end = start + pieces[0].size();
    for (int g = 1; g <= groups; ++g) {
      const auto& piece = pieces[static_cast<std::size_t>(g)];
      views[static_cast<std::size_t>(g - 1)] =
          piece.data() ? std::string_view(piece.data(), piece.size()) : std::string_view();
    }
    visit(views, start);
    pos = end > start ? end : end + 1;
  }
}

bool ends_with_any(std::string_view path, std::initializer_list<std::string_view> suffixes) {
  for (auto suffix : suffixes) {
    if (path.ends_with(suffix)) return true;
  }
  return false;
}

}  // namespace quorvane::context_engine::topology::extractor
