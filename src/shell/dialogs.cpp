#include "shell/dialogs.h"

#include <cstdlib>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "core/dirs.h"
#include "shell/programs.h"

namespace quorvane::shell {

namespace {

namespace fs = std::filesystem;

std::string_view dialog_program_name(DialogKind kind) { return kind == DialogKind::Zenity ? "zenity" : "kdialog"; }

std::string zenity_filter(const FileFilter& filter) {
  std::string patterns;
  for (const auto& extension : filter.extensions) {
    if (!patterns.empty()) patterns += ' ';
    patterns += "*." + extension;
  }
  return fmt::format("--file-filter={} | {}", filter.label, patterns);
}

// kdialog's filter argument: "*.zip *.tar|Label", one filter per line.
std::string kdialog_filters(const std::vector<FileFilter>& filters) {
  std::string out;
  for (const auto& filter : filters) {
    if (!out.empty()) out += '\n';
    std::string patterns;
    for (const auto& extension : filter.extensions) {
      if (!patterns.empty()) patterns += ' ';
      patterns += "*." + extension;
    }
    out += patterns + "|" + filter.label;
  }
  return out;
}

fs::path xdg_config_home(const fs::path& home) {
  const char* value = std::getenv("XDG_CONFIG_HOME");
  if (value && *value == '/') return fs::path(value);
  return home / ".config";
}

// XDG_DOWNLOAD_DIR as user-dirs.dirs writes it: XDG_DOWNLOAD_DIR="$HOME/Downloads".
std::optional<fs::path> configured_download_dir(const fs::path& home) {
  std::ifstream in(xdg_config_home(home) / "user-dirs.dirs");
  std::string line;
  constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=\"";
  while (std::getline(in, line)) {
    std::string_view text(line);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    if (!text.starts_with(kKey)) continue;
    text.remove_prefix(kKey.size());
    auto close = text.find('"');
    if (close == std::string_view::npos) return std::nullopt;
    text = text.substr(0, close);
    if (text.starts_with("$HOME")) {
      std::string_view rest = text.substr(5);
      if (!rest.empty() && rest.front() != '/') return std::nullopt;
      while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      return rest.empty() ? home : home / fs::path(std::string(rest));
    }
    if (text.starts_with('/')) return fs::path(std::string(text));
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<DesktopDialog> find_desktop_dialog() {
  for (DialogKind kind : {DialogKind::Zenity, DialogKind::Kdialog}) {
    if (auto program = find_program(dialog_program_name(kind))) return DesktopDialog{kind, *program};
  }
  return std::nullopt;
}

std::vector<std::string> folder_dialog_args(DialogKind kind, std::string_view title) {
  std::vector<std::string> args;
  if (kind == DialogKind::Zenity) {
    args = {"--file-selection", "--directory"};
    if (!title.empty()) args.push_back(fmt::format("--title={}", title));
  } else {
    args = {"--getexistingdirectory"};
    if (!title.empty()) args.insert(args.end(), {"--title", std::string(title)});
  }
  return args;
}

std::vector<std::string> save_dialog_args(DialogKind kind, std::string_view title, std::string_view default_name,
                                          const std::vector<FileFilter>& filters) {
  std::vector<std::string> args;
  if (kind == DialogKind::Zenity) {
    args = {"--file-selection", "--save", "--confirm-overwrite", fmt::format("--filename={}", default_name)};
    if (!title.empty()) args.push_back(fmt::format("--title={}", title));
    for (const auto& filter : filters) args.push_back(zenity_filter(filter));
  } else {
    args = {"--getsavefilename", std::string(default_name)};
    if (!filters.empty()) args.push_back(kdialog_filters(filters));
    if (!title.empty()) args.insert(args.end(), {"--title", std::string(title)});
  }
  return args;
}

Result<std::optional<fs::path>> run_dialog(const DesktopDialog& dialog, const std::vector<std::string>& args,
                                           std::chrono::milliseconds limit) {
  auto run = run_program(dialog.program, args, limit);
  if (!run) return fail(run.error());
  const std::string_view name = dialog_program_name(dialog.kind);
  if (run->timed_out) {
    return fail(QuorvaneError::shell(
        fmt::format("{} dialog failed: no answer within {}, so it was closed", name, limit_text(limit))));
  }
  if (!run->exit_code) return fail(QuorvaneError::shell(fmt::format("{} dialog failed: it was ended by a signal", name)));
  if (*run->exit_code == 1) return std::optional<fs::path>();
  if (*run->exit_code != 0) {
    return fail(QuorvaneError::shell(fmt::format("{} dialog failed with exit status {}", name, *run->exit_code)));
  }
  std::string answer = std::move(run->output);
  if (answer.ends_with('\n')) answer.pop_back();
  if (answer.empty()) return std::optional<fs::path>();
  return std::optional<fs::path>(fs::path(std::move(answer)));
}

std::optional<fs::path> download_dir() {
  auto home = core::dirs::home_dir();
  if (!home) return std::nullopt;
  if (auto configured = configured_download_dir(*home)) return configured;
  return *home / "Downloads";
}

Result<fs::path> download_target(std::string_view default_name) {
  auto dir = download_dir();
  if (!dir) return fail(QuorvaneError::shell("no download folder: the home folder is unknown"));
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return fail(QuorvaneError::shell(fmt::format("could not create {}: {}", dir->string(), ec.message())));
  const fs::path name(std::string{default_name});
  fs::path target = *dir / name;
  for (int n = 1; fs::exists(fs::symlink_status(target, ec)); ++n) {
    if (n > 9999) return fail(QuorvaneError::shell(fmt::format("no free file name for {} in {}", name.string(), dir->string())));
    target = *dir / fmt::format("{}-{}{}", name.stem().string(), n, name.extension().string());
  }
  return target;
}

}  // namespace quorvane::shell
