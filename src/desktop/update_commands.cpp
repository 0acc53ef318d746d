/*
 * Desktop commands over the updater, the save dialog and the log bundler. Checking and installing
 * share only the pending slot the caller passes in: a check fills it and an install empties it, so
 * a check has to come first. The log export is independent of both and turns an archive built in
 * memory into a file at a path the user picked.
 */
#include "desktop/update_commands.h"

#include <fmt/format.h>

#include "core/atomic_write.h"
#include "desktop/status_commands.h"
#include "logging/export.h"
#include "logging/log.h"

namespace quorvane::desktop {

Result<std::optional<shell::updater::UpdateMetadata>> check_for_update(const shell::updater::Updater& updater, shell::updater::PendingUpdate& pending) {
  if (!updater.configured()) return fail_other(kUpdateChecksNotConfigured);
  auto found = updater.check();
  if (!found) return fail(found.error());
  std::optional<shell::updater::UpdateMetadata> metadata;
  // Shaped before the release is moved into the slot below; in the other order this would read a
  // moved-from value.
  if (*found) metadata = shell::updater::shape_metadata(**found);
  pending.replace(std::move(*found));
  return metadata;
}

Status install_update(const shell::updater::Updater& updater, shell::updater::PendingUpdate& pending,
                      const std::function<void(const shell::updater::DownloadEvent&)>& on_event, const std::function<void()>& restart) {
  auto update = pending.take();
  if (!update) return fail_other("no pending update; call check_for_update first");
  // Capturing on_event by reference is enough because progress lives no longer than this call. An
  // empty on_event drops the events and the installation still runs.
  shell::updater::DownloadProgress progress([&on_event](const shell::updater::DownloadEvent& event) {
    if (on_event) on_event(event);
  });
  auto installed = updater.download_and_install(
      *update, [&progress](uint64_t length, std::optional<uint64_t> total) { progress.chunk(length, total); },
      [&progress] { progress.finished(); });
  if (!installed) return fail(installed.error());
  // Reached only after a successful installation. With an empty restart the call still reports
  // success.
  if (restart) restart();
  return {};
}

}  // namespace quorvane::desktop

namespace quorvane::desktop {

Result<std::optional<std::string>> export_diagnostic_logs(shell::Shell& app) {
  auto bundle = logging::export_::build_diagnostic_bundle();
  if (!bundle) return fail(bundle.error());
  const std::string name = fmt::format("quorvane-logs-{}.zip", logging::export_::unix_timestamp());
  auto chosen = app.pick_save_location("", name, {shell::FileFilter{"ZIP Archive", {"zip"}}});
  if (!chosen) return fail(chosen.error());
  if (!*chosen) return std::optional<std::string>();
  const std::filesystem::path path = **chosen;
  // Unlike a cancelled dialog, which is a success without a value, an empty path is an error.
  if (path.empty()) return fail_other("invalid save path");
  // A view, not a copy: bundle must stay alive and unchanged until the write is done.
  const std::string_view bytes(reinterpret_cast<const char*>(bundle->data()), bundle->size());
  // The archive holds the logs, which only the user may read: it is written 0600 like them.
  if (auto written = core::atomic_write::atomic_write(path, bytes, {.mode = 0600, .create_parents = false});
      !written) {
    return fail_other(fmt::format("write zip: {}", written.error().display()));
  }
  const std::string text = desktop::path_text(path);
  // Logged after the write succeeded; the bundle was built earlier, so the archive cannot contain
  // this line.
  logging::emit("quorvane::logging::export", logging::Level::Info, "diagnostic logs exported",
                {{"path", text}, {"bytes", bundle->size()}});
  return std::optional<std::string>(text);
}

}  // namespace quorvane::desktop
