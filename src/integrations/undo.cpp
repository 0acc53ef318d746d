/*
 * Makes a multi-step change of a project's files reversible by recording their first state as JSON
 * and replaying it. begin first lets recover finish an older record, then stores the bytes, modes,
 * folder states and file names it finds, and hands them back in a Pending. From there done only
 * deletes the record, while put_back runs restore and deletes the record once that succeeded. run
 * ties these together around the caller's steps. The record on disk is the one state shared
 * between processes, so it has to be written before the first change and removed last.
 */
#include "integrations/undo.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "core/atomic_write.h"
#include "core/dirs.h"
#include "core/text_file.h"
#include "integrations/base64.h"
#include "integrations/originals.h"
#include "logging/log.h"

namespace quorvane::integrations::undo {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The id becomes a file name in record_path, so only ASCII letters, digits, '-' and '_' pass, 1 to
// 128 of them. With no '/' or '.' allowed, an id such as "../x" cannot name a path outside the
// undo folder.
bool undo_valid_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Counts slashes, so ".a" is 0 and ".a/b" is 1. A parent always has a smaller depth than what lies
// in it, which is what restore's two sorts rely on.
std::size_t depth(const std::string& relative) { return static_cast<std::size_t>(std::count(relative.begin(), relative.end(), '/')); }

InstallError errno_error(const fs::path& path, int error) {
  return InstallError::io(path, core::atomic_write::os_error_text(error), error);
}

// A file as it is now: {"existed": false}, or its bytes and mode. None for a target the
// operation will not touch either (a link out of the project, a pipe, a file too large).
InstallResult<std::optional<json>> snapshot(const core::project_file::Root& root, const std::string& relative) {
  auto target = root.target(relative);
  if (!target) {
    if (target.error().kind == core::atomic_write::FileError::Kind::Refused) return std::optional<json>();
    return install_failure(InstallError::from_file(target.error()));
  }
  // A refusal, here or from target above, gives an empty optional and not an error, so one odd
  // file does not stop the operation; the caller then leaves it out of the record.
  auto bytes = core::project_file::read(*target);
  if (!bytes) {
    if (bytes.error().kind == core::atomic_write::FileError::Kind::Refused) return std::optional<json>();
    return install_failure(InstallError::from_file(bytes.error()));
  }
  // Absence is a state of its own: it tells restore to remove whatever the operation put there.
  if (!*bytes) return std::optional<json>(json{{"existed", false}});
  struct stat info {};
  if (::stat(target->real.c_str(), &info) != 0) return install_failure(errno_error(target->path, errno));
  // Base64 because file bytes need not be UTF-8, which a JSON string must be for dump to accept
  // it. Only the permission bits are kept; the file type and the set-id bits are masked off.
  return std::optional<json>(json{{"existed", true}, {"base64", base64::encode(**bytes)}, {"mode", info.st_mode & 0777}});
}

// The regular files directly in a folder of the project, by name.
std::set<std::string> files_in(const core::project_file::Root& root, const std::string& folder) {
  std::set<std::string> names;
  auto target = root.target(folder);
  if (!target) return names;
  std::error_code ec;
  fs::directory_iterator it(target->real, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    struct stat info {};
    // lstat looks at the entry itself, so a symbolic link is not listed even when it points to a
    // regular file.
    if (::lstat(it->path().c_str(), &info) == 0 && S_ISREG(info.st_mode)) names.insert(it->path().filename().string());
  }
  return names;
}

// The time the kernel stamps new files with: a file made after it is never older.
json coarse_now() {
  // The precise clock can be ahead of the coarse one, which moves in ticks. Taken from it, the
  // mark could be later than the stamp of a file created just afterwards, and made_since would
  // miss that file.
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return json{static_cast<long long>(now.tv_sec), static_cast<long long>(now.tv_nsec)};
}

// Compares seconds first, then nanoseconds, with equality counting as made since: for a mark of
// [100, 500], a stamp of 100 s 500 ns or 101 s 0 ns passes and 100 s 499 ns does not. A mark that
// is not two integers answers false, so nothing is deleted on the strength of a damaged record.
bool made_since(const struct stat& info, const json& since) {
  if (!since.is_array() || since.size() != 2 || !since[0].is_number_integer() || !since[1].is_number_integer()) return false;
  const long long seconds = since[0].get<long long>();
  const long long nanoseconds = since[1].get<long long>();
  return info.st_mtim.tv_sec > seconds || (info.st_mtim.tv_sec == seconds && info.st_mtim.tv_nsec >= nanoseconds);
}

// Keeps the first error and drops later ones, so restore can go on past a failed step and still
// report what went wrong first.
struct Failures {
  std::optional<InstallError> first;
  void add(InstallError error) {
    if (!first) first = std::move(error);
  }
};

// Every step is tried; the first failure is answered.
InstallResult<void> restore(const json& record) {
  // The order of the steps matters: folders return before the files in them, added and temporary
  // files go before the folders that were made, since rmdir needs those empty. Each step checks
  // the present state first, so running the same record again after a partial failure is harmless.
  const std::string project_id = record.value("project_id", "");
  const std::string root_path = record.value("root", "");
  auto root = core::project_file::Root::open(root_path);
  if (!root) {
    // A folder that is gone, or is no longer the one the record was made in, holds nothing to
    // put back.
    logging::warn("an unfinished change of agent files cannot be put back: its folder is gone or changed",
                  {{"project_id", project_id}, {"error", root.error().display()}});
    // Success here lets the caller delete the record; an error would keep it, and begin would
    // refuse every later change for this project.
    return {};
  }
  Failures failures;
  // Stands in for a missing or mistyped member. It is a const object like the record's own
  // members, so the references below bind without a copy, and it must outlive them.
  const json no_members = json::object();
  const json& folders = record.contains("folders") && record["folders"].is_object() ? record["folders"] : no_members;
  const json& files = record.contains("files") && record["files"].is_object() ? record["files"] : no_members;
  const json& file_folders =
      record.contains("file_folders") && record["file_folders"].is_object() ? record["file_folders"] : no_members;

  // The folders that were there, shallowest first, before their files come back.
  std::vector<std::string> ordered;
  for (const auto& [relative, state] : folders.items()) ordered.push_back(relative);
  std::sort(ordered.begin(), ordered.end(), [](const std::string& a, const std::string& b) { return depth(a) < depth(b); });
  for (const std::string& relative : ordered) {
    const json& state = folders[relative];
    // A state without "existed" counts as false here and as true in the removal pass at the end,
    // so an incomplete entry neither creates nor removes a folder.
    if (!state.is_object() || !state.value("existed", false)) continue;
    auto target = root->target(relative);
    if (!target) {
      failures.add(InstallError::from_file(target.error()));
      continue;
    }
    struct stat info {};
    if (::lstat(target->real.c_str(), &info) == 0) continue;
    const auto mode = static_cast<mode_t>(state.value("mode", 0755u) & 0777u);
    // mkdir applies the umask, so the mode is set again: with umask 022 a recorded 0775 would come
    // back as 0755 without the chmod.
    if (::mkdir(target->real.c_str(), mode) != 0 || ::chmod(target->real.c_str(), mode) != 0) {
      failures.add(errno_error(target->path, errno));
    }
  }

  for (const auto& [relative, state] : files.items()) {
    if (!state.is_object()) continue;
    auto target = root->target(relative);
    if (!target) {
      failures.add(InstallError::from_file(target.error()));
      continue;
    }
    auto now = core::project_file::read(*target);
    if (!now) {
      failures.add(InstallError::from_file(now.error()));
      continue;
    }
    // The file was not there before: one that is there now came later and goes, and one that is
    // already gone needs nothing.
    if (!state.value("existed", false)) {
      if (*now) {
        if (auto removed = core::project_file::remove(*target); !removed) failures.add(InstallError::from_file(removed.error()));
      }
      continue;
    }
    auto bytes = state.contains("base64") && state["base64"].is_string() ? base64::decode(state["base64"].get<std::string>())
                                                                          : std::nullopt;
    if (!bytes) continue;
    const auto mode = static_cast<mode_t>(state.value("mode", 0644u) & 0777u);
    // Bytes that already match are not written again; only a differing mode is corrected. This
    // keeps files the operation never reached untouched.
    if (*now && **now == *bytes) {
      struct stat info {};
      if (::stat(target->real.c_str(), &info) == 0 && (info.st_mode & 0777) != mode &&
          ::chmod(target->real.c_str(), mode) != 0) {
        failures.add(errno_error(target->path, errno));
      }
      continue;
    }
    if (auto written = core::project_file::write(*target, *bytes, mode); !written) {
      failures.add(InstallError::from_file(written.error()));
    }
  }

  // Files the operation added to the folders it may fill.
  for (const auto& [folder, names] : file_folders.items()) {
    // The names recorded by begin. With "a.json" recorded and "a.json" and "b.json" there now,
    // only "b.json" is removed.
    std::set<std::string> before;
    if (names.is_array()) {
      for (const auto& name : names) {
        if (name.is_string()) before.insert(name.get<std::string>());
      }
    }
    for (const std::string& name : files_in(*root, folder)) {
      if (before.contains(name)) continue;
      auto target = root->target(folder + "/" + name);
      if (!target) continue;
      if (auto removed = core::project_file::remove(*target); !removed) failures.add(InstallError::from_file(removed.error()));
    }
  }

  // Temporary files a write stopped part-way left, in every folder the operation wrote into
  // and where project writes stage their copies.
  std::set<fs::path> scanned{root->real()};
  // A file's temporary copy may lie beside it, so the parent folder is searched: "a/b.json" adds
  // the root's "a". The set keeps a folder shared by several files from being searched twice.
  for (const auto& [relative, state] : files.items()) scanned.insert((root->real() / relative).parent_path());
  for (const auto& [relative, state] : folders.items()) scanned.insert(root->real() / relative);
  if (auto staging = core::project_file::staging_folder(root->real())) scanned.insert(*staging);
  // Without a mark this is null, made_since answers false, and no temporary file is removed.
  const json since = record.contains("since") ? record["since"] : json();
  for (const fs::path& folder : scanned) {
    std::error_code ec;
    // A folder that does not exist sets ec, and the loop is skipped without counting as a failure.
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (!core::atomic_write::is_temporary_name(it->path().filename().string())) continue;
      struct stat info {};
      // The name alone is not enough to delete by: the entry must also be a regular file, belong
      // to the effective user and be no older than the record's mark. Older leftovers may belong
      // to another writer.
      if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
          !made_since(info, since)) {
        continue;
      }
      if (::unlink(it->path().c_str()) != 0 && errno != ENOENT) failures.add(errno_error(it->path(), errno));
    }
  }

  // The folders it made, deepest first, when nothing else is in them.
  std::sort(ordered.begin(), ordered.end(), [](const std::string& a, const std::string& b) { return depth(a) > depth(b); });
  for (const std::string& relative : ordered) {
    const json& state = folders[relative];
    if (!state.is_object() || state.value("existed", true)) continue;
    auto target = root->target(relative);
    if (!target) continue;
    struct stat info {};
    if (::lstat(target->real.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    // rmdir refuses a folder with anything in it, reported as ENOTEMPTY or EEXIST. Such a folder
    // holds something that was not put there to be undone, so it stays and is not a failure; one
    // already gone is not either.
    if (::rmdir(target->real.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST && errno != ENOENT) {
      failures.add(errno_error(target->path, errno));
    }
  }

  // The record of first states, as it was.
  if (auto ledger = originals::record_file(project_id); ledger && record.contains("originals") && record["originals"].is_object()) {
    const json& state = record["originals"];
    auto now = core::text_file::read_if_exists(*ledger);
    if (!now) {
      failures.add(InstallError::io(*ledger, now.error().display()));
    } else if (state.value("existed", false)) {
      auto bytes = state.contains("base64") && state["base64"].is_string()
                       ? base64::decode(state["base64"].get<std::string>())
                       : std::nullopt;
      // Compares two optionals, so a ledger that has since vanished also differs from the recorded
      // bytes and is written again.
      if (bytes && *now != bytes) {
        if (auto written = core::atomic_write::atomic_write(*ledger, *bytes); !written) {
          failures.add(InstallError::from_file(written.error()));
        }
      }
    } else if (*now && ::unlink(ledger->c_str()) != 0 && errno != ENOENT) {
      failures.add(errno_error(*ledger, errno));
    }
  }

  if (failures.first) return install_failure(*failures.first);
  return {};
}

// A record that is already gone counts as removed, so ending or undoing twice does not fail.
InstallResult<void> remove_record(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return install_failure(errno_error(path, errno));
  return {};
}

}  // namespace

std::optional<fs::path> record_path(std::string_view project_id) {
  if (!undo_valid_id(project_id)) return std::nullopt;
  auto data = core::dirs::app_data_dir();
  if (!data) return std::nullopt;
  return *data / "undo" / (std::string(project_id) + ".json");
}

// Without a file the record lived in memory only and there is nothing to remove. Project files are
// not touched here; an error means the record may still be on disk and would be replayed by the
// next recover.
InstallResult<void> Pending::done() {
  if (!file_) return {};
  return remove_record(*file_);
}

// The record is removed only after restore succeeded. On an error it stays on disk, where recover
// finds it and tries again.
InstallResult<void> Pending::put_back() {
  auto restored = restore(record_);
  if (!restored) return restored;
  if (!file_) return {};
  return remove_record(*file_);
}

InstallResult<void> recover(std::string_view project_id) {
  auto path = record_path(project_id);
  if (!path) return {};
  auto text = core::text_file::read_if_exists(*path);
  if (!text) return install_failure(InstallError::io(*path, text.error().display()));
  if (!*text) return {};
  // With exceptions off, broken text parses to a discarded value, which is not an object and so
  // takes the branch for unreadable records.
  json record = json::parse(**text, nullptr, /*allow_exceptions=*/false);
  if (!record.is_object()) {
    // Nothing in it can be put back; what it stood for is left as it is.
    logging::warn("the record of an unfinished change of agent files is unreadable; it is dropped",
                  {{"project_id", std::string(project_id)}, {"path", path->string()}});
    return remove_record(*path);
  }
  logging::info("putting back an unfinished change of agent files", {{"project_id", std::string(project_id)}});
  auto restored = restore(record);
  if (!restored) {
    logging::warn("an unfinished change of agent files could not be put back yet; it is tried again at the next change",
                  {{"project_id", std::string(project_id)}, {"error", restored.error().display()}});
    // The record is kept on purpose: begin passes this error on and does not start, so a half-done
    // state is never recorded as a first state.
    return restored;
  }
  return remove_record(*path);
}

// A failing step and a failing done lead to the same put-back, because a record left behind would
// undo finished work at the next change. The answer is the error that started the put-back; an
// error of the put-back itself is only logged.
InstallResult<void> run(std::string_view project_id, const core::project_file::Root& root, const Scope& scope,
                        const std::function<InstallResult<void>()>& steps) {
  auto pending = begin(project_id, root, scope);
  if (!pending) return install_failure(pending.error());
  std::optional<InstallError> failure;
  if (auto done = steps(); !done) {
    failure = done.error();
  } else if (auto ended = pending->done(); !ended) {
    failure = ended.error();
  }
  if (!failure) return {};
  if (auto put = pending->put_back(); !put) {
    logging::warn("the agent files could not be put back yet; they are at the project's next change",
                  {{"project_id", std::string(project_id)}, {"error", put.error().display()}});
  }
  return install_failure(*failure);
}

InstallResult<Pending> begin(std::string_view project_id, const core::project_file::Root& root, const Scope& scope) {
  // An earlier change that did not finish comes back first: this one's first state is the
  // project's, not a half-done one.
  if (auto recovered = recover(project_id); !recovered) return install_failure(recovered.error());

  // The time mark is taken before any file is looked at, and so before the operation can create a
  // temporary file.
  json record{{"project_id", project_id},
              {"root", root.real().string()},
              {"since", coarse_now()},
              {"files", json::object()},
              {"folders", json::object()},
              {"file_folders", json::object()}};
  auto add_file = [&](const std::string& relative) -> InstallResult<void> {
    auto state = snapshot(root, relative);
    if (!state) return install_failure(state.error());
    // A target that snapshot declined gets no entry, so restore does not touch it.
    if (*state) record["files"][relative] = std::move(**state);
    return {};
  };
  for (const std::string& relative : scope.files) {
    if (auto added = add_file(relative); !added) return install_failure(added.error());
  }
  for (const std::string& folder : scope.file_folders) {
    json names = json::array();
    for (const std::string& name : files_in(root, folder)) {
      // The name is listed even when snapshot declines the file; otherwise restore would take it
      // for one the operation added and remove it.
      names.push_back(name);
      if (auto added = add_file(folder + "/" + name); !added) return install_failure(added.error());
    }
    record["file_folders"][folder] = std::move(names);
  }
  for (const std::string& folder : scope.folders) {
    auto target = root.target(folder);
    if (!target) continue;
    struct stat info {};
    if (::lstat(target->real.c_str(), &info) == 0) {
      // Something other than a folder at this path gets no entry, so it is neither recreated nor
      // removed later.
      if (S_ISDIR(info.st_mode)) record["folders"][folder] = json{{"existed", true}, {"mode", info.st_mode & 0777}};
    } else {
      record["folders"][folder] = json{{"existed", false}};
    }
  }
  auto path = record_path(project_id);
  if (auto ledger = originals::record_file(project_id)) {
    auto bytes = core::text_file::read_if_exists(*ledger);
    if (!bytes) return install_failure(InstallError::io(*ledger, bytes.error().display()));
    record["originals"] = *bytes ? json{{"existed", true}, {"base64", base64::encode(**bytes)}} : json{{"existed", false}};
  }
  // With no data folder or an unusable id the record stays in memory: put_back still works in this
  // process, but after a kill there is nothing for recover to read.
  if (!path) return Pending(std::nullopt, std::move(record));

  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return install_failure(InstallError::io(path->parent_path(), ec.message(), ec.value()));
  // create_directories is subject to the umask and leaves an existing folder's mode alone, so the
  // mode is set each time, and before the record with its file contents is written.
  if (::chmod(path->parent_path().c_str(), 0700) != 0) return install_failure(errno_error(path->parent_path(), errno));
  auto written = core::atomic_write::atomic_write(*path, record.dump(), {.mode = 0600, .create_parents = false});
  if (!written) return install_failure(InstallError::from_file(written.error()));
  return Pending(std::move(path), std::move(record));
}

}  // namespace quorvane::integrations::undo
