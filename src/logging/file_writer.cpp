#include "logging/file_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "logging/format.h"

namespace quorvane::logging {

namespace {

using Clock = std::chrono::system_clock;

struct Line {
  Clock::time_point time;
  std::string text;
};

// Days since the epoch in UTC.
std::int64_t utc_day(Clock::time_point time) {
  return std::chrono::floor<std::chrono::days>(time.time_since_epoch()).count();
}

bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// How long the writer, once woken, lets lines gather before it writes them in one go.
constexpr auto kGatherTime = std::chrono::milliseconds(2);

}  // namespace

struct DailyFileWriter::State {
  std::filesystem::path dir;
  std::string prefix;
  std::size_t capacity;

  std::mutex mutex;
  std::condition_variable wake;      // lines queued or stop asked
  std::condition_variable progress;  // lines written or thread ended
  std::vector<Line> queue;
  std::uint64_t submitted = 0;
  std::uint64_t written = 0;
  std::uint64_t dropped = 0;
  bool stopping = false;
  bool finished = false;
  // The writer waits for lines: only then does a new line need to wake it. While it writes (or
  // gathers a batch) lines just queue, so a busy logger does not pay a thread wake-up per line.
  bool idle = false;

  // Touched by the writer thread only.
  int fd = -1;
  std::int64_t open_day = 0;
  bool day_failed = false;

  void open_for(Clock::time_point time) {
    std::int64_t day = utc_day(time);
    if (day == open_day && (fd >= 0 || day_failed)) return;
    if (fd >= 0) ::close(fd);
    open_day = day;
    std::filesystem::path path = dir / (prefix + "." + utc_date(time));
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    day_failed = fd < 0;
    if (day_failed) {
      std::fprintf(stderr, "quorvane: could not open log file %s: %s; its lines are dropped\n", path.c_str(),
                   std::strerror(errno));
    }
  }

  // Writes consecutive lines of the same day with one call each.
  void write_batch(const std::vector<Line>& lines) {
    std::string chunk;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      open_for(lines[i].time);
      chunk += lines[i].text;
      chunk += '\n';
      bool day_ends = i + 1 == lines.size() || utc_day(lines[i + 1].time) != open_day;
      if (day_ends) {
        if (fd >= 0) write_all(fd, chunk);
        chunk.clear();
      }
    }
  }

  void run() {
    std::vector<Line> batch;
    std::unique_lock lock(mutex);
    while (true) {
      idle = true;
      wake.wait(lock, [&] { return !queue.empty() || stopping; });
      idle = false;
      if (queue.empty()) break;
      if (!stopping) {
        // Gather what comes in the next moment into the same write.
        lock.unlock();
        std::this_thread::sleep_for(kGatherTime);
        lock.lock();
      }
      batch.swap(queue);
      lock.unlock();
      write_batch(batch);
      std::uint64_t count = batch.size();
      batch.clear();
      lock.lock();
      written += count;
      progress.notify_all();
    }
    if (fd >= 0) ::close(fd);
    fd = -1;
    finished = true;
    progress.notify_all();
  }
};

DailyFileWriter::DailyFileWriter(std::filesystem::path dir, std::string prefix, std::size_t capacity)
    : state_(std::make_shared<State>()) {
  state_->dir = std::move(dir);
  state_->prefix = std::move(prefix);
  state_->capacity = capacity;
  // The thread shares the state, so a writer given up on at stop() can still finish safely.
  std::thread([state = state_] { state->run(); }).detach();
}

DailyFileWriter::~DailyFileWriter() { stop(std::chrono::milliseconds(2000)); }

void DailyFileWriter::submit(Clock::time_point time, std::string line) {
  std::lock_guard lock(state_->mutex);
  if (state_->stopping || state_->queue.size() >= state_->capacity) {
    ++state_->dropped;
    return;
  }
  state_->queue.push_back(Line{time, std::move(line)});
  ++state_->submitted;
  if (state_->idle) state_->wake.notify_one();
}

bool DailyFileWriter::flush(std::chrono::milliseconds wait) {
  std::unique_lock lock(state_->mutex);
  std::uint64_t target = state_->submitted;
  return state_->progress.wait_for(lock, wait, [&] { return state_->written >= target || state_->finished; }) &&
         state_->written >= target;
}

void DailyFileWriter::stop(std::chrono::milliseconds wait) {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->wake.notify_one();
  state_->progress.wait_for(lock, wait, [&] { return state_->finished; });
}

std::uint64_t DailyFileWriter::dropped() const {
  std::lock_guard lock(state_->mutex);
  return state_->dropped;
}

}  // namespace quorvane::logging
