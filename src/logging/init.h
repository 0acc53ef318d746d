// Start-up of the process's logging.
//
// init() starts the crash-report client (tag "cohort" = "beta_2026_05"), builds the filter
// (logging/filter.h), removes log-folder files older than 30 days and narrows the rest to 0600,
// opens the daily file "quorvane.log.<UTC date>" (one JSON object per line) behind a non-blocking
// writer, and installs the pipeline: on the logging thread the filter, secret redaction and the
// lines' formatting, then, on one background writer (logging/writer.h), the console on standard
// output (coloured on a terminal unless NO_COLOR is set), the file and the crash-report client. It
// then logs "quorvane started", or, without a log folder, says on standard error that file logging
// is disabled. It never fails. While the guards are held, an uncaught exception in any thread is
// logged at error level ("uncaught exception; terminating", so it is also a crash report) and every
// queued line written out before the abort.
//
// The entry point calls it first and holds the guards until it returns; releasing them writes the
// counts of repeated refusals still unwritten (logging/refusals.h), removes the pipeline and writes every queued line to the console and the file within a bounded wait. While
// guards are held a second init() installs nothing and returns inert guards.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace quorvane::logging {

class CrashReporter;
class LogWriter;

inline constexpr std::string_view kAppVersion = "0.1.43";
// The operating system the build targets.
inline constexpr std::string_view kTargetOs = "linux";
// The processor architecture the build targets, such as "x86_64".
std::string_view target_arch();

class LoggingGuards {
 public:
  LoggingGuards() = default;
  ~LoggingGuards();
  LoggingGuards(LoggingGuards&& other) noexcept;
  LoggingGuards& operator=(LoggingGuards&& other) noexcept;

  // The crash-report client of this run; null for inert guards.
  const CrashReporter* crash_reporter() const { return crash_.get(); }
  // The directory of the daily files; none when file logging is disabled.
  const std::optional<std::filesystem::path>& file_dir() const { return file_dir_; }
  // Waits at most `wait` until every line logged so far is in the file (and on the console);
  // false on timeout or without a file.
  bool flush_file(std::chrono::milliseconds wait) const;

 private:
  friend LoggingGuards init();
  void release();

  bool installed_ = false;
  std::shared_ptr<LogWriter> writer_;
  std::shared_ptr<CrashReporter> crash_;
  std::optional<std::filesystem::path> file_dir_;
};

LoggingGuards init();

// The folder "quorvane/logs" of the user data directory ($XDG_DATA_HOME, else
// ~/.local/share), created with its parents when missing and left at mode 0700 (narrowed when
// it existed wider); none when the user data directory is unknown, the folder cannot be created
// or made private, or the name is not a folder.
std::optional<std::filesystem::path> log_dir();

// Narrows every regular file of the directory (links are skipped) to mode 0600; init() runs it
// so files left by an earlier run are private too. Failures only skip.
void make_log_files_private(const std::filesystem::path& dir);

// Deletes every regular file of the directory (links judged by their target) last modified
// more than `max_age_days` days before `now`, whatever its name; sub-folders are never
// touched. Failures to list, read or delete only skip.
void cleanup_old_logs(const std::filesystem::path& dir, int max_age_days,
                      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace quorvane::logging
