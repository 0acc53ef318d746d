// One file or git change observed in the active project, on its way to the change consumer.
// Placeholder: the record is empty until change tracking fills it in.
#pragma once

namespace quorvane::services::file_watcher {

struct RawChange {};

}  // namespace quorvane::services::file_watcher
