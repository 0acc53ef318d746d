#include "integrations/originals.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/atomic_write.h"
#include "core/dirs.h"
#include "core/lines.h"
#include "core/text_file.h"
#include "integrations/base64.h"
#include "logging/log.h"

namespace quorvane::integrations::originals {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

bool originals_valid_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::optional<fs::path> ledger_path(std::string_view project_id) {
  if (!originals_valid_id(project_id)) return std::nullopt;
  auto data = core::dirs::app_data_dir();
  if (!data) return std::nullopt;
  return *data / "originals" / (std::string(project_id) + ".json");
}

json empty_ledger() { return json{{"dirs", json::array()}, {"files", json::object()}}; }

// The ledger; an empty one when there is none or what is there is not a ledger. None when the
// file is there but cannot be read: it may hold the user's first states, so it is neither
// written over nor removed.
std::optional<json> load_ledger(const fs::path& path) {
  auto text = core::text_file::read_if_exists(path);
  if (!text) {
    logging::warn("the record of agent files' first states cannot be read; it is left as it is",
                  {{"path", path.string()}, {"error", text.error().display()}});
    return std::nullopt;
  }
  if (!*text) return empty_ledger();
  json ledger = json::parse(**text, nullptr, /*allow_exceptions=*/false);
  if (!ledger.is_object() || !ledger.contains("files") || !ledger["files"].is_object() || !ledger.contains("dirs") ||
      !ledger["dirs"].is_array()) {
    return empty_ledger();
  }
  return ledger;
}

// A record that cannot be kept fails the write that needed it: without it a later uninstall
// could not tell the user's first state from the application's.
InstallResult<void> save_ledger(const fs::path& path, const json& ledger) {
  std::error_code ec;
  if (ledger["files"].empty() && ledger["dirs"].empty()) {
    fs::remove(path, ec);
    if (ec) return install_failure(InstallError::io(path, ec.message(), ec.value()));
    return {};
  }
  fs::create_directories(path.parent_path(), ec);
  if (ec) return install_failure(InstallError::io(path.parent_path(), ec.message(), ec.value()));
  if (::chmod(path.parent_path().c_str(), 0700) != 0) {
    const int error = errno;
    return install_failure(InstallError::io(path.parent_path(), core::atomic_write::os_error_text(error), error));
  }
  if (auto written = core::atomic_write::atomic_write(path, ledger.dump()); !written) {
    return install_failure(InstallError::from_file(written.error()));
  }
  return {};
}

std::optional<json> parse_json(std::string_view text) {
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

bool empty_value(const json& value) {
  if (value.is_array()) return value.empty();
  if (!value.is_object()) return false;
  return std::all_of(value.begin(), value.end(), [](const json& member) { return empty_value(member); });
}

// The value without the object members that hold nothing (an empty array or object, after the
// same is done inside them): an emitter adds an empty "hooks" object a user's file did not have.
json without_empty(const json& value) {
  if (!value.is_object()) return value;
  json out = json::object();
  for (const auto& [key, member] : value.items()) {
    json kept = without_empty(member);
    if ((kept.is_object() || kept.is_array()) && kept.empty()) continue;
    out[key] = std::move(kept);
  }
  return out;
}

// The lines without trailing white space, runs of blank lines as one, no blank line at either end.
std::vector<std::string_view> normal_lines(std::string_view text) {
  std::vector<std::string_view> out;
  bool blank_run = false;
  for (std::string_view line : core::lines::split_lines(text, core::lines::LineEnd::AnyCrRun)) {
    line = core::lines::trim_end(line);
    if (line.empty()) {
      blank_run = !out.empty();
      continue;
    }
    if (blank_run) out.emplace_back();
    blank_run = false;
    out.push_back(line);
  }
  return out;
}

}  // namespace

std::optional<fs::path> record_file(std::string_view project_id) { return ledger_path(project_id); }

bool holds_nothing(std::string_view text, Kind kind) {
  if (core::lines::trim(text).empty()) return true;
  if (kind == Kind::Text) return false;
  auto value = parse_json(text);
  if (!value || !value->is_object()) return false;
  for (const auto& [key, member] : value->items()) {
    if (key == "version" || empty_value(member)) continue;
    return false;
  }
  return true;
}

bool same_content(std::string_view a, std::string_view b, Kind kind) {
  if (a == b) return true;
  if (kind == Kind::Json) {
    auto left = parse_json(a);
    auto right = parse_json(b);
    if (!left || !right) return false;
    json left_kept = without_empty(*left);
    json right_kept = without_empty(*right);
    // Cursor reads its hooks file only with a "version", which a write adds where the user's
    // file had none: one side's "version" alone says nothing of the user's.
    if (left_kept.is_object() && right_kept.is_object() && left_kept.contains("version") != right_kept.contains("version")) {
      left_kept.erase("version");
      right_kept.erase("version");
    }
    return left_kept == right_kept;
  }
  return normal_lines(a) == normal_lines(b);
}

InstallResult<void> remember(std::string_view project_id, const core::project_file::Root& root, std::string_view relative) {
  auto path = ledger_path(project_id);
  if (!path) return {};
  auto loaded = load_ledger(*path);
  if (!loaded) return {};
  json& ledger = *loaded;
  const std::string key(relative);
  if (ledger["files"].contains(key)) return {};
  auto target = root.target(relative);
  if (!target) return {};
  auto bytes = core::project_file::read(*target);
  if (!bytes) return {};
  if (*bytes) {
    ledger["files"][key] = json{{"existed", true}, {"base64", base64::encode(**bytes)}};
    // The mode comes back with the bytes: a file that held a token was 0600 meanwhile.
    struct stat info {};
    if (::stat(target->real.c_str(), &info) == 0) ledger["files"][key]["mode"] = info.st_mode & 0777;
  } else {
    ledger["files"][key] = json{{"existed", false}};
    fs::path folder;
    for (const auto& part : fs::path(relative).parent_path()) {
      folder /= part;
      std::error_code ec;
      if (fs::exists(root.real() / folder, ec)) continue;
      const std::string name = folder.generic_string();
      auto& dirs = ledger["dirs"];
      if (std::find(dirs.begin(), dirs.end(), name) == dirs.end()) dirs.push_back(name);
    }
  }
  return save_ledger(*path, ledger);
}

InstallResult<bool> write(std::string_view project_id, const core::project_file::Root& root, std::string_view relative,
                          std::string_view text, Kind kind, core::project_file::Privacy privacy) {
  auto target = target_in(root, relative);
  if (!target) return install_failure(target.error());
  auto existing = core::project_file::read(*target);
  if (!existing) return install_failure(InstallError::from_file(existing.error()));
  // The first state is recorded even when nothing is written: an uninstall then knows that
  // what the file already held (a teammate's committed entries) was not this install's.
  if (auto remembered = remember(project_id, root, relative); !remembered) return install_failure(remembered.error());
  if (*existing && (**existing == text || (kind == Kind::Json && same_content(**existing, text, kind)))) return false;
  if (auto written = core::project_file::write(*target, text, privacy); !written) {
    return install_failure(InstallError::from_file(written.error()));
  }
  return true;
}

namespace {

// The mode recorded with the file's first state, when there is one.
std::optional<mode_t> recorded_mode(const json& record) {
  auto mode = record.find("mode");
  if (mode == record.end() || !mode->is_number_unsigned()) return std::nullopt;
  return static_cast<mode_t>(mode->get<unsigned>() & 0777);
}

// Gives the file the mode recorded with its first state, when there is one.
InstallResult<void> restore_mode(const json& record, const core::project_file::Target& target) {
  const auto wanted = recorded_mode(record);
  if (!wanted) return {};
  struct stat info {};
  if (::lstat(target.real.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0777) != *wanted &&
      ::chmod(target.real.c_str(), *wanted) != 0) {
    const int error = errno;
    return install_failure(InstallError::io(target.path, core::atomic_write::os_error_text(error), error));
  }
  return {};
}

// Writes the text with the recorded mode when there is one (the file never shows the bytes with
// another), else by `privacy`.
InstallResult<void> write_as_recorded(const core::project_file::Target& target, std::string_view text,
                                      const json* record, core::project_file::Privacy privacy) {
  const auto mode = record ? recorded_mode(*record) : std::nullopt;
  auto written = mode ? core::project_file::write(target, text, *mode) : core::project_file::write(target, text, privacy);
  if (!written) return install_failure(InstallError::from_file(written.error()));
  return {};
}

}  // namespace

InstallResult<bool> finish(std::string_view project_id, const core::project_file::Root& root, std::string_view relative,
                           std::string_view text, Kind kind, core::project_file::Privacy privacy, const Strip& strip) {
  auto target = target_in(root, relative);
  if (!target) return install_failure(target.error());
  auto current = core::project_file::read(*target);
  if (!current) return install_failure(InstallError::from_file(current.error()));

  auto path = ledger_path(project_id);
  // A ledger that cannot be read has no record to go by, and is not written.
  auto loaded = path ? load_ledger(*path) : std::nullopt;
  if (!loaded) path.reset();
  json ledger = loaded ? std::move(*loaded) : empty_ledger();
  const std::string key(relative);
  auto record = ledger["files"].find(key);
  if (!*current) {
    // A file the application made and has removed: its record goes too, so the next install
    // records its first state (and the folders it makes) afresh.
    if (path && record != ledger["files"].end() && record->is_object() && !record->value("existed", false)) {
      ledger["files"].erase(key);
      if (auto saved = save_ledger(*path, ledger); !saved) return install_failure(saved.error());
    }
    return false;
  }
  if (record != ledger["files"].end() && record->is_object()) {
    const bool existed = record->value("existed", false);
    std::optional<std::string> original;
    if (existed && record->contains("base64") && (*record)["base64"].is_string()) {
      original = base64::decode((*record)["base64"].get<std::string>());
    }
    // What is left says what the file said before the install, or what the file said once the
    // same content is taken out of it: what was there then (a teammate's entries) comes back.
    bool as_before = existed && original && same_content(text, *original, kind);
    if (existed && original && !as_before && strip) {
      auto stripped = strip(*original);
      as_before = stripped && same_content(text, *stripped, kind);
    }
    // A file that held nothing (empty, blank, an empty object) and holds nothing again gets its
    // own bytes back, not the skeleton the install wrote.
    as_before = as_before || (existed && original && holds_nothing(*original, kind) && holds_nothing(text, kind));
    if (as_before) {
      bool changed = false;
      if (**current != *original) {
        if (auto written = write_as_recorded(*target, *original, &*record, core::project_file::Privacy::Shared); !written) {
          return install_failure(written.error());
        }
        changed = true;
      } else if (auto restored = restore_mode(*record, *target); !restored) {
        return install_failure(restored.error());
      }
      ledger["files"].erase(key);
      if (auto saved = save_ledger(*path, ledger); !saved) return install_failure(saved.error());
      return changed;
    }
    if (!existed && holds_nothing(text, kind)) {
      if (auto removed = core::project_file::remove(*target); !removed) {
        return install_failure(InstallError::from_file(removed.error()));
      }
      ledger["files"].erase(key);
      if (auto saved = save_ledger(*path, ledger); !saved) return install_failure(saved.error());
      return true;
    }
  }
  // Nothing of the application's was taken out: the file stays as it is, byte for byte (an
  // uninstall where nothing is installed writes nothing).
  if (same_content(**current, text, kind)) return false;
  const bool with_record = record != ledger["files"].end() && record->is_object();
  if (auto written = write_as_recorded(*target, text, with_record ? &*record : nullptr, privacy); !written) {
    return install_failure(written.error());
  }
  return true;
}

std::optional<std::optional<std::string>> recorded(std::string_view project_id, const core::project_file::Root&,
                                                   std::string_view relative) {
  auto path = ledger_path(project_id);
  if (!path) return std::nullopt;
  auto loaded = load_ledger(*path);
  if (!loaded) return std::nullopt;
  json& ledger = *loaded;
  auto record = ledger["files"].find(std::string(relative));
  if (record == ledger["files"].end() || !record->is_object()) return std::nullopt;
  if (!record->value("existed", false)) return std::optional<std::string>();
  if (!record->contains("base64") || !(*record)["base64"].is_string()) return std::nullopt;
  auto bytes = base64::decode((*record)["base64"].get<std::string>());
  if (!bytes) return std::nullopt;
  return std::optional<std::string>(std::move(*bytes));
}

InstallResult<void> sweep_folders(std::string_view project_id, const core::project_file::Root& root) {
  auto path = ledger_path(project_id);
  if (!path) return {};
  auto loaded = load_ledger(*path);
  if (!loaded) return {};
  json& ledger = *loaded;
  std::vector<std::string> folders;
  for (const auto& dir : ledger["dirs"]) {
    if (dir.is_string()) folders.push_back(dir.get<std::string>());
  }
  std::sort(folders.begin(), folders.end(), [](const std::string& a, const std::string& b) {
    return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
  });
  json kept = json::array();
  std::optional<InstallError> failed;
  for (const std::string& folder : folders) {
    const fs::path relative(folder);
    bool keep = true;
    if (relative.is_absolute() || relative.empty() ||
        std::any_of(relative.begin(), relative.end(), [](const fs::path& part) { return part == ".."; })) {
      keep = false;
    } else {
      const fs::path at = root.real() / relative;
      struct stat info {};
      if (::lstat(at.c_str(), &info) != 0) {
        keep = false;
      } else if (S_ISDIR(info.st_mode) && ::rmdir(at.c_str()) == 0) {
        keep = false;
      } else if (S_ISDIR(info.st_mode) && errno != ENOTEMPTY && errno != EEXIST && !failed) {
        const int error = errno;
        failed = InstallError::io(root.path() / relative, core::atomic_write::os_error_text(error), error);
      }
    }
    if (keep) kept.push_back(folder);
  }
  ledger["dirs"] = std::move(kept);
  if (auto saved = save_ledger(*path, ledger); !saved) return install_failure(saved.error());
  if (failed) return install_failure(*failed);
  return {};
}

}  // namespace quorvane::integrations::originals
