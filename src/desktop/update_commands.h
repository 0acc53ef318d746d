// The update commands and the diagnostic log export.
//
// check_for_update asks the updater. Without a release manifest address nothing can be checked:
// it fails with kUpdateChecksNotConfigured, so no one reads "up to date" into a check that was
// never made, and the slot is left as it was. A failed check fails with its text and leaves the
// pending-update slot as it was; otherwise the slot takes the check's outcome (the found
// release, or nothing, so an older find does not survive a check that found none) and the
// answer is the release's metadata or nothing. install_update takes the pending release out of
// the slot first ("no pending update; call check_for_update first" when empty), so a failed
// download, verification or installation leaves nothing pending and two overlapping installs
// cannot both run; it sends "Started" (before the first chunk only), one "Progress" per chunk
// and "Finished" on the channel, in order, then asks the application to restart.
// export_diagnostic_logs builds the log bundle (its failure comes before any dialog), asks
// where to save "quorvane-logs-<unix seconds>.zip", answers nothing on cancel, writes the
// archive 0600 like the logs it holds (replacing a file that is there; "write zip: {}" on
// failure), logs "diagnostic logs
// exported" with `path` and `bytes`, and answers the path.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/error.h"
#include "shell/shell.h"
#include "shell/updater.h"

namespace quorvane::desktop {

inline constexpr const char* kUpdateChecksNotConfigured = "update checks are not configured";

Result<std::optional<shell::updater::UpdateMetadata>> check_for_update(const shell::updater::Updater& updater, shell::updater::PendingUpdate& pending);

Status install_update(const shell::updater::Updater& updater, shell::updater::PendingUpdate& pending,
                      const std::function<void(const shell::updater::DownloadEvent&)>& on_event, const std::function<void()>& restart);

}  // namespace quorvane::desktop

namespace quorvane::desktop {

Result<std::optional<std::string>> export_diagnostic_logs(shell::Shell& app);

}  // namespace quorvane::desktop
