/*
 * A gap's category picks one of four analyses twice, once to build the gateway input and once to
 * parse the answer, and both functions test the categories in the same way so that an answer meets
 * the parser of its own request. File text enters an input only through read_file_snippet, which
 * refuses a path before opening it, cuts the text into lines and redacts it as its last step.
 * Refusals and read failures come back as empty text, so callers decide whether an empty entry is
 * kept. No state is held between calls.
 */
#include "scan/pass2_dispatch.h"

#include "core/utf8_lossy.h"
#include "repo/repo_root.h"
#include "scan/configs.h"
#include "scan/stages_extended/environment.h"

namespace quorvane::scan::pass2_dispatch {

namespace {

namespace ps = scan;

// A path the snippet reader may join to the root: relative, no ".." component.
bool stays_inside(std::string_view relative) {
  // Joining an absolute path with the filesystem "/" operator discards the left side, so a leading
  // separator has to be refused before the join. An empty path is refused too, as it would name
  // the root itself.
  if (relative.empty() || relative.front() == '/' || relative.front() == '\\') return false;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = relative.size();
    // Whole components are compared: "a/../b" splits into "a", ".." and "b" and is refused, while
    // "..notes/b" passes. Both separators split, whatever the platform.
    if (relative.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// .env, .env.local, .env.production...: the real thing, never a template.
bool is_real_env_file(std::string_view relative) {
  const auto slash = relative.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  if (!repo::istarts_with_ascii(name, ".env")) return false;
  // The character after ".env" must be a dot or nothing: ".env" and ".env.local" go on to the
  // template test, while ".envrc" is an ordinary file.
  if (name.size() > 4 && name[4] != '.') return false;
  return !ps::stages_extended::is_env_template_name(name);
}

// Entries keep the order of the sources, and a source named twice is read twice. With drop_empty
// unset, a refused or unreadable file still appears with empty text, so the model sees that it was
// named.
std::vector<pass2_analysis::FileText> read_all(const std::filesystem::path& root, const std::vector<std::string>& sources,
                                               std::size_t lines, bool drop_empty) {
  std::vector<pass2_analysis::FileText> out;
  for (const auto& source : sources) {
    std::string text = read_file_snippet(root, source, lines);
    if (drop_empty && text.empty()) continue;
    out.emplace_back(source, std::move(text));
  }
  return out;
}

}  // namespace

std::string read_file_snippet(const std::filesystem::path& root, std::string_view relative_path, std::size_t max_lines) {
  // These tests look at the path text alone and come before any file access. A zero line limit
  // ends here as well.
  if (max_lines == 0 || !stays_inside(relative_path) || is_real_env_file(relative_path)) return {};
  repo::RepoRoot repo(root, 0);
  auto bytes = repo.read_prefix(root / std::filesystem::path(std::string(relative_path)), kSnippetByteCap);
  if (!bytes) return {};
  std::string out;
  std::string_view rest = bytes->data;
  std::size_t taken = 0;
  // This flag, not out.empty(), decides on the separator, because a kept blank first line leaves
  // out empty: "\nabc" must stay "\nabc" and not shrink to "abc".
  bool first = true;
  while (taken < max_lines && !rest.empty()) {
    const auto newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Counted before the UTF-8 test, so undecodable lines use up the limit and a binary file
    // cannot keep the loop going to the end of the data.
    ++taken;
    if (!core::utf8::is_utf8(line)) continue;
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  const auto slash = relative_path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1);
  // Redaction sees the joined text rather than single lines, so a secret form that spans several
  // lines can be recognised. Real environment files were refused above, so a dotenv name here is a
  // template.
  return ps::stages::is_dotenv_name(name) ? ps::stages::redact_dotenv_secrets(out)
                                          : ps::stages::redact_config_secrets(out);
}

std::vector<std::string> parse_sources(std::string_view suggested_sources) {
  auto parsed = nlohmann::json::parse(suggested_sources, nullptr, false);
  std::vector<std::string> out;
  if (parsed.is_discarded() || !parsed.is_array()) return out;
  for (const auto& element : parsed) {
    // One element of another type voids the whole list, including texts already collected:
    // ["a.md", 1] gives no sources, not "a.md".
    if (!element.is_string()) return {};
    out.push_back(element.get<std::string>());
  }
  return out;
}

pass2_analysis::Pass2Input build_input_for_gap(std::string_view category, std::string_view suggested_sources,
                                               const std::filesystem::path& root) {
  const auto sources = parse_sources(suggested_sources);
  if (category == "doc") {
    // Without a source the path is empty, which read_file_snippet refuses, so the input is still
    // built, with both texts empty.
    const std::string path = sources.empty() ? std::string() : sources.front();
    return pass2_analysis::build_doc_summarization_input(path, read_file_snippet(root, path, kDocLines));
  }
  if (category == "spec") {
    const std::string module = sources.empty() ? std::string("unknown") : sources.front();
    return pass2_analysis::build_spec_extraction_input(module, read_all(root, sources, kSpecLines, false));
  }
  if (category == "architecture") {
    std::vector<std::string> directories;
    std::vector<std::string> files;
    for (const auto& source : sources) {
      // The empty test guards back(), which is undefined on an empty string. An empty source goes
      // to files, where its read is refused and drop_empty removes it.
      if (!source.empty() && source.back() == '/') {
        directories.push_back(source);
      } else {
        files.push_back(source);
      }
    }
    return pass2_analysis::build_architecture_inference_input(directories,
                                                              read_all(root, files, kArchitectureLines, true));
  }
  return pass2_analysis::build_relationship_mapping_input(read_all(root, sources, kRelationshipLines, false));
}

Result<std::vector<pass2_analysis::Pass2ResultItem>> parse_response_for_gap(std::string_view category,
                                                                            const nlohmann::json& result) {
  auto text_or = [&](const char* name, std::string fallback) {
    // An answer that is not an object takes the fallback here and is left for the chosen parser to
    // judge.
    if (result.is_object()) {
      auto it = result.find(name);
      if (it != result.end() && it->is_string()) return it->get<std::string>();
    }
    return fallback;
  };
  if (category == "doc") return pass2_analysis::parse_doc_summarization_response(result, text_or("file_path", ""));
  if (category == "spec") return pass2_analysis::parse_spec_extraction_response(result, text_or("module_name", "unknown"));
  if (category == "architecture") return pass2_analysis::parse_architecture_inference_response(result);
  return pass2_analysis::parse_relationship_mapping_response(result);
}

}  // namespace quorvane::scan::pass2_dispatch
