#include "logging/init.h"
#include "logging/refusals.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <source_location>
#include <system_error>

#include "logging/crash_report.h"
#include "logging/filter.h"
#include "logging/format.h"
#include "logging/log.h"
#include "logging/sink.h"
#include "logging/writer.h"

namespace quorvane::logging {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

constexpr int kMaxLogAgeDays = 30;
constexpr std::string_view kLogFilePrefix = "quorvane.log";
constexpr auto kReleaseWait = std::chrono::milliseconds(2000);

std::atomic<bool>& pipeline_installed() {
  static std::atomic<bool> installed{false};
  return installed;
}

std::optional<fs::path> absolute_env_path(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  fs::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<fs::path> user_data_dir() {
  if (auto xdg = absolute_env_path("XDG_DATA_HOME")) return xdg;
  if (auto home = absolute_env_path("HOME")) return *home / ".local" / "share";
  return std::nullopt;
}

// What the terminate handler needs: the installed pipeline (called directly, so a failure
// inside a logging call cannot deadlock it on the dispatch lock) and the writer to drain.
struct CrashPath {
  Sink sink;
  std::shared_ptr<LogWriter> writer;
};

std::atomic<std::shared_ptr<CrashPath>>& crash_path() {
  static std::atomic<std::shared_ptr<CrashPath>> path;
  return path;
}

std::terminate_handler& previous_terminate() {
  static std::terminate_handler handler = nullptr;
  return handler;
}

std::string current_exception_text() {
  std::exception_ptr current = std::current_exception();
  if (!current) return "terminate called without an active exception";
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

// An uncaught exception in any thread becomes one error event (a crash report, and a line in
// the file, flushed) before the process aborts.
[[noreturn]] void report_uncaught_exception() {
  static std::atomic<bool> reporting{false};
  if (!reporting.exchange(true)) {
    if (std::shared_ptr<CrashPath> path = crash_path().load()) {
      path->sink(Record{Level::Error, "uncaught exception; terminating", {{"error", current_exception_text()}},
                        target_of(std::source_location::current().file_name())});
      if (path->writer) path->writer->flush(kReleaseWait);
    }
  }
  std::abort();
}

// The console is coloured only on a terminal (a pipe or a file gets plain lines), and never
// where NO_COLOR is set to anything non-empty.
bool console_colour() {
  if (::isatty(STDOUT_FILENO) != 1) return false;
  const char* no_color = std::getenv("NO_COLOR");
  return !no_color || !*no_color;
}

// The filter runs on the logging thread, and the writer's submit masks and formats there too.
Sink pipeline_sink(LogFilter filter, std::shared_ptr<LogWriter> writer) {
  return [filter = std::move(filter), writer = std::move(writer)](Record&& record) {
    if (!filter.enabled(record.target, record.level)) return;
    writer->submit(std::move(record), Clock::now());
  };
}

}  // namespace

std::string_view target_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

LoggingGuards::~LoggingGuards() { release(); }

LoggingGuards::LoggingGuards(LoggingGuards&& other) noexcept
    : installed_(std::exchange(other.installed_, false)),
      writer_(std::move(other.writer_)),
      crash_(std::move(other.crash_)),
      file_dir_(std::move(other.file_dir_)) {}

LoggingGuards& LoggingGuards::operator=(LoggingGuards&& other) noexcept {
  if (this != &other) {
    release();
    installed_ = std::exchange(other.installed_, false);
    writer_ = std::move(other.writer_);
    crash_ = std::move(other.crash_);
    file_dir_ = std::move(other.file_dir_);
  }
  return *this;
}

bool LoggingGuards::flush_file(std::chrono::milliseconds wait) const {
  return file_dir_ && writer_ && writer_->flush(wait);
}

void LoggingGuards::release() {
  if (!installed_) return;
  installed_ = false;
  std::set_terminate(previous_terminate());
  crash_path().store(nullptr);
  // Refusals counted but not yet written are told before the pipeline goes.
  flush_refusals();
  set_sink({});
  if (writer_) writer_->stop(kReleaseWait);
  if (crash_) crash_->set_catch_up(nullptr);
  std::fflush(stdout);
  pipeline_installed() = false;
}

LoggingGuards init() {
  if (pipeline_installed().exchange(true)) {
    error("logging already initialised; keeping the first pipeline");
    return {};
  }
  LoggingGuards guards;
  guards.installed_ = true;

  guards.crash_ = std::make_shared<CrashReporter>(crash_report_settings_from_env());
  guards.crash_->set_tag("cohort", "beta_2026_05");

  LogFilter filter = LogFilter::from_env();

  guards.file_dir_ = log_dir();
  if (guards.file_dir_) {
    cleanup_old_logs(*guards.file_dir_, kMaxLogAgeDays);
    make_log_files_private(*guards.file_dir_);
  }
  guards.writer_ = std::make_shared<LogWriter>(LogOutputs{.console = stdout,
                                                          .colour = console_colour(),
                                                          .file_dir = guards.file_dir_,
                                                          .file_prefix = std::string(kLogFilePrefix),
                                                          .crash = guards.crash_});
  // Reports and breadcrumbs read through the guards include every event logged before.
  guards.crash_->set_catch_up([writer = std::weak_ptr<LogWriter>(guards.writer_)] {
    if (auto live = writer.lock()) live->flush(kReleaseWait);
  });

  // Events more verbose than every directive never get built.
  Level most_verbose = filter.most_verbose().value_or(Level::Error);
  Sink sink = pipeline_sink(std::move(filter), guards.writer_);
  crash_path().store(std::make_shared<CrashPath>(CrashPath{sink, guards.writer_}));
  previous_terminate() = std::set_terminate(report_uncaught_exception);
  // The filter and the writer's submit are safe from any thread: events are formatted on
  // the threads that log them, side by side, not one at a time.
  set_concurrent_sink(std::move(sink), most_verbose);

  if (guards.file_dir_) {
    info("quorvane started", {{"version", kAppVersion},
                              {"os", kTargetOs},
                              {"arch", target_arch()},
                              {"log_dir", guards.file_dir_->string()}});
  } else {
    std::fputs("quorvane: log directory unavailable, file logging disabled\n", stderr);
    warn("log directory unavailable, file logging disabled");
  }
  return guards;
}

std::optional<fs::path> log_dir() {
  auto data = user_data_dir();
  if (!data) return std::nullopt;
  fs::path dir = *data / "quorvane" / "logs";
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (ec) return std::nullopt;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  // The lines name projects and their folders: only the user reads them, also when an
  // earlier version left the folder open to everyone.
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  if ((info.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return std::nullopt;
  return dir;
}

void make_log_files_private(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Links are left alone: narrowing one would change the file it points to.
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if ((info.st_mode & 07777) != 0600) (void)::chmod(it->path().c_str(), 0600);
  }
}

void cleanup_old_logs(const fs::path& dir, int max_age_days, Clock::time_point now) {
  const Clock::time_point cutoff = now - std::chrono::seconds(std::int64_t{max_age_days} * 86400);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || entry_ec) continue;
    // A link is judged by the time of what it points to; the link itself is what goes.
    auto modified = fs::last_write_time(it->path(), entry_ec);
    if (entry_ec) continue;
    if (std::chrono::file_clock::to_sys(modified) < cutoff) fs::remove(it->path(), entry_ec);
  }
}

}  // namespace quorvane::logging
