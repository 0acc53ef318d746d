// The log pipeline's writer: one background thread that turns events into output.
//
// submit() masks the event's secrets (logging/redact.h) and formats its console line and its
// daily-file line (logging/format.h) on the calling thread, then queues them (with the time it
// happened); the writer thread takes what has queued, in order, writes the lines (the file through
// logging/file_writer.h) and hands each event to the crash-report client. submit() is safe from any
// number of threads at once. Console text and file lines of a batch are written with one call each,
// and the console is flushed whenever the queue runs dry or a flush() waits, so the outputs are
// never behind by more than the batch in hand.
//
// Nothing is dropped while the writer runs: when `capacity` events wait, submit() blocks until
// the writer has room (a logger that outruns its outputs is slowed down, as a direct write
// would slow it, rather than lose lines). Events submitted from the writer thread itself (a
// crash while writing) never wait. After stop() events are dropped and counted.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "logging/log.h"

namespace quorvane::logging {

class CrashReporter;

struct LogOutputs {
  // Where console lines go; none writes no console line.
  std::FILE* console = stdout;
  bool colour = true;
  // The directory of the daily files; none writes no file.
  std::optional<std::filesystem::path> file_dir;
  std::string file_prefix = "quorvane.log";
  // Receives every event after its console and file lines; may be null.
  std::shared_ptr<CrashReporter> crash;
};

class LogWriter {
 public:
  static constexpr std::size_t kDefaultCapacity = 8192;

  explicit LogWriter(LogOutputs outputs, std::size_t capacity = kDefaultCapacity);
  // Stops as stop() does with a short wait.
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  void submit(Record&& record, std::chrono::system_clock::time_point time);
  // Waits at most `wait` until every event submitted so far is written and captured; false on
  // timeout, and at once when called on the writer thread.
  bool flush(std::chrono::milliseconds wait);
  // Writes what is queued, waiting at most `wait`, then ends the thread. A writer that is
  // still busy when the wait ends finishes on its own.
  void stop(std::chrono::milliseconds wait);
  std::uint64_t dropped() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quorvane::logging
