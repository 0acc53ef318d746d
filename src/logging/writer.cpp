#include "logging/writer.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "logging/crash_report.h"
#include "logging/file_writer.h"
#include "logging/format.h"
#include "logging/redact.h"

namespace quorvane::logging {

namespace {

using Clock = std::chrono::system_clock;

// An event with its lines already formatted by the thread that logged it.
struct Pending {
  Record record;  // redacted
  Clock::time_point time;
  std::string console;  // with its line break; empty without a console
  std::string file;     // without its line break; empty without a file
};

// How long the writer, once woken, lets events gather before it writes them in one go.
constexpr auto kGatherTime = std::chrono::microseconds(500);

}  // namespace

struct LogWriter::State {
  LogOutputs outputs;
  std::size_t capacity;

  std::mutex mutex;
  std::condition_variable wake;      // events queued or stop asked
  std::condition_variable progress;  // events written, room made, or thread ended
  std::vector<Pending> queue;
  std::uint64_t submitted = 0;
  std::uint64_t written = 0;
  std::uint64_t dropped = 0;
  std::size_t blocked = 0;  // submitters waiting for room
  std::size_t flushers = 0;  // callers waiting in flush()
  bool stopping = false;
  bool finished = false;
  // The writer waits for events: only then does a new event need to wake it. While it writes
  // (or gathers a batch) events just queue, so a busy logger pays no wake-up per event.
  bool idle = false;
  std::thread::id thread_id;

  // Touched by the writer thread only.
  std::optional<DailyFile> file;
  std::string console_text;

  void write_batch(std::vector<Pending>& batch) {
    for (Pending& pending : batch) {
      console_text += pending.console;
      if (file) file->add(pending.time, pending.file);
      if (outputs.crash) outputs.crash->capture(std::move(pending.record), pending.time);
    }
    if (!console_text.empty()) {
      std::fwrite(console_text.data(), 1, console_text.size(), outputs.console);
      console_text.clear();
    }
    if (file) file->write();
  }

  void run() {
    std::vector<Pending> batch;
    std::unique_lock lock(mutex);
    while (true) {
      if (queue.empty()) {
        idle = true;
        wake.wait(lock, [&] { return !queue.empty() || stopping; });
        idle = false;
        if (queue.empty()) break;
        if (!stopping && blocked == 0) {
          // Gather what comes in the next moment into the same write.
          lock.unlock();
          std::this_thread::sleep_for(kGatherTime);
          lock.lock();
        }
      }
      batch.swap(queue);
      if (blocked > 0) progress.notify_all();
      lock.unlock();
      write_batch(batch);
      std::uint64_t count = batch.size();
      batch.clear();
      lock.lock();
      // A written event counts only once its console line is out of the stdio buffer, so a
      // flush() that sees it counted finds it in every output. The console is flushed when the
      // queue has run dry or someone waits in flush(); a busy logger with no one waiting pays
      // for no flush per batch.
      if (outputs.console && (queue.empty() || flushers > 0)) {
        lock.unlock();
        std::fflush(outputs.console);
        lock.lock();
      }
      written += count;
      progress.notify_all();
    }
    lock.unlock();
    file.reset();
    lock.lock();
    finished = true;
    progress.notify_all();
  }
};

LogWriter::LogWriter(LogOutputs outputs, std::size_t capacity) : state_(std::make_shared<State>()) {
  state_->outputs = std::move(outputs);
  state_->capacity = std::max<std::size_t>(1, capacity);
  if (state_->outputs.file_dir) state_->file.emplace(*state_->outputs.file_dir, state_->outputs.file_prefix);
  std::lock_guard lock(state_->mutex);
  // The thread shares the state, so a writer given up on at stop() can still finish safely.
  std::thread thread([state = state_] { state->run(); });
  state_->thread_id = thread.get_id();
  thread.detach();
}

LogWriter::~LogWriter() { stop(std::chrono::milliseconds(2000)); }

void LogWriter::submit(Record&& record, Clock::time_point time) {
  State& s = *state_;
  // Masking and formatting happen here, on the logging thread: threads that log side by side
  // format side by side, and the writer thread only joins finished lines.
  Pending pending{redact_record(std::move(record)), time, {}, {}};
  if (s.outputs.console) {
    pending.console.reserve(192);
    append_console_line(pending.console, pending.record, time, s.outputs.colour);
    pending.console += '\n';
  }
  if (s.outputs.file_dir) {
    pending.file.reserve(256);
    append_json_line(pending.file, pending.record, time);
  }
  bool wake = false;
  {
    std::unique_lock lock(s.mutex);
    if (std::this_thread::get_id() != s.thread_id) {
      ++s.blocked;
      s.progress.wait(lock, [&] { return s.queue.size() < s.capacity || s.stopping; });
      --s.blocked;
    }
    if (s.stopping) {
      ++s.dropped;
      return;
    }
    s.queue.push_back(std::move(pending));
    ++s.submitted;
    // One wake-up is enough for whatever queues until the writer runs.
    wake = std::exchange(s.idle, false);
  }
  // Outside the lock: the writer, once woken, need not wait for this thread to let go of it.
  if (wake) s.wake.notify_one();
}

bool LogWriter::flush(std::chrono::milliseconds wait) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (std::this_thread::get_id() == s.thread_id) return false;
  std::uint64_t target = s.submitted;
  ++s.flushers;
  bool done = s.progress.wait_for(lock, wait, [&] { return s.written >= target || s.finished; }) && s.written >= target;
  --s.flushers;
  return done;
}

void LogWriter::stop(std::chrono::milliseconds wait) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  s.stopping = true;
  s.wake.notify_one();
  s.progress.notify_all();
  if (std::this_thread::get_id() == s.thread_id) return;
  s.progress.wait_for(lock, wait, [&] { return s.finished; });
}

std::uint64_t LogWriter::dropped() const {
  std::lock_guard lock(state_->mutex);
  return state_->dropped;
}

}  // namespace quorvane::logging
