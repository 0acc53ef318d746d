#include "export/helpers.h"

#include <utf8proc.h>

#include <cctype>
#include <optional>

#include <fmt/format.h>

#include "core/atomic_write.h"
#include "core/strict_json.h"
#include "text/unicode_text.h"

namespace quorvane::export_::helpers {

namespace {

// The longest file name the usual Linux file systems hold, in bytes.
constexpr std::size_t kMirrorNameMax = 255;

// One step over UTF-8 text: the code point and its length in bytes. A byte that starts no
// valid sequence is one step of its own, reported as code point -1.
struct MirrorStep {
  int32_t code_point;
  std::size_t length;
};

MirrorStep mirror_step(std::string_view text, std::size_t at) {
  utf8proc_int32_t code_point = -1;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at);
  const utf8proc_ssize_t read = utf8proc_iterate(bytes, static_cast<utf8proc_ssize_t>(text.size() - at), &code_point);
  if (read <= 0) return {-1, 1};
  return {code_point, static_cast<std::size_t>(read)};
}

// A relative name whose every part is a plain name: no root, no "." or "..", nothing empty.
bool stays_inside(std::string_view name) {
  const std::filesystem::path path(name);
  if (name.empty() || path.is_absolute() || path.has_root_name()) return false;
  for (const auto& part : path) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

}  // namespace

Status write_quorvane_file(const std::filesystem::path& base, std::string_view name, std::string_view content) {
  const std::filesystem::path folder = base / kMirrorFolder;
  if (!stays_inside(name)) {
    return fail(QuorvaneError::io(fmt::format("mirror file name leaves the mirror folder: {}", name)));
  }
  // The folder's files are the user's to read, as any document they write.
  core::atomic_write::WriteOptions options;
  options.mode = std::nullopt;
  if (auto written = core::atomic_write::atomic_write(folder / name, content, options); !written) {
    return fail(written.error().as_error());
  }
  return {};
}

std::string slugify(std::string_view text) {
  std::string slug;
  for (std::size_t at = 0; at < text.size();) {
    const MirrorStep step = mirror_step(text, at);
    if (step.code_point >= 0 && quorvane::text::unicode_text::is_alphanumeric(static_cast<char32_t>(step.code_point))) {
      if (step.code_point < 0x80) {
        slug += static_cast<char>(std::tolower(static_cast<unsigned char>(step.code_point)));
      } else {
        slug.append(text.substr(at, step.length));
      }
    } else if (!slug.empty() && slug.back() != '-') {
      slug += '-';
    }
    at += step.length;
  }
  if (!slug.empty() && slug.back() == '-') slug.pop_back();
  if (slug.empty()) slug = "phase";
  return slug;
}

std::string phase_file_name(int64_t phase_order, std::string_view phase_name) {
  const std::string prefix = fmt::format("{:02}-", phase_order);
  constexpr std::string_view kSuffix = ".md";
  std::string slug = slugify(phase_name);
  const std::size_t room = kMirrorNameMax - prefix.size() - kSuffix.size();
  if (slug.size() > room) {
    // Cut at the start of a character, then drop a hyphen the cut left at the end.
    std::size_t cut = 0;
    for (std::size_t at = 0; at < slug.size();) {
      const std::size_t next = at + mirror_step(slug, at).length;
      if (next > room) break;
      cut = at = next;
    }
    slug.resize(cut);
    if (!slug.empty() && slug.back() == '-') slug.pop_back();
  }
  return prefix + slug + std::string(kSuffix);
}

std::string sanitize_table_cell(std::string_view text) {
  std::string cell;
  cell.reserve(text.size());
  for (char c : text) {
    if (c == '|') {
      cell += "\\|";
    } else if (c == '\n') {
      cell += ' ';
    } else if (c != '\r') {
      cell += c;
    }
  }
  return cell;
}

std::string truncate(std::string_view text, std::size_t max_chars) {
  std::size_t at = 0;
  for (std::size_t count = 0; at < text.size() && count < max_chars; ++count) at += mirror_step(text, at).length;
  if (at >= text.size()) return sanitize_table_cell(text);
  return sanitize_table_cell(text.substr(0, at)) + "…";
}

void write_json_list(std::string& out, std::string_view json_text) {
  auto parsed = core::strict_json::parse_untrusted(json_text);
  if (!parsed || !parsed->is_array()) {
    out += fmt::format("{}\n", json_text);
    return;
  }
  if (parsed->empty()) {
    out += "_None._\n";
    return;
  }
  for (const auto& element : *parsed) {
    out += fmt::format("- {}\n", element.is_string() ? element.get<std::string>() : element.dump());
  }
}

}  // namespace quorvane::export_::helpers
