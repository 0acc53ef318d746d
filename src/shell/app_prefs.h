// The per-installation preferences file "app-prefs.json" in the application data directory:
// `first_close_notified` (false) and `open_page_in_browser` (true; written only when false).
//
// read_prefs accepts any JSON object: a missing key takes its default, unknown keys are
// ignored, a key given twice or a value of the wrong type is an error; a missing file gives
// the defaults. write_prefs writes the record pretty-printed (two-space indentation, no final
// line break) through core/atomic_write, so a reader never sees a half-written file. Errors are
// Other with the texts "read app-prefs.json: {}", "parse app-prefs.json: {}", "create prefs
// dir: {}", "serialize app-prefs: {}" and "write prefs: {}".
#pragma once

#include <filesystem>

#include "core/error.h"

namespace quorvane::shell::app_prefs {

struct AppPrefs {
  bool first_close_notified = false;
  // Whether showing the window opens the page in the user's browser (on a graphical desktop).
  bool open_page_in_browser = true;

  bool operator==(const AppPrefs&) const = default;
};

Result<AppPrefs> read_prefs(const std::filesystem::path& dir);

Status write_prefs(const std::filesystem::path& dir, const AppPrefs& prefs);

}  // namespace quorvane::shell::app_prefs
