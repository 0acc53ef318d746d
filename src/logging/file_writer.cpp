#include "logging/file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "logging/format.h"

namespace quorvane::logging {

namespace {

using Clock = std::chrono::system_clock;

// Days since the epoch in UTC.
std::int64_t utc_day(Clock::time_point time) {
  return std::chrono::floor<std::chrono::days>(time.time_since_epoch()).count();
}

bool write_all(int fd, std::string_view data) {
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

}  // namespace

DailyFile::DailyFile(std::filesystem::path dir, std::string prefix) : dir_(std::move(dir)), prefix_(std::move(prefix)) {}

DailyFile::~DailyFile() {
  write();
  if (fd_ >= 0) ::close(fd_);
}

void DailyFile::open_for(Clock::time_point time, std::int64_t day) {
  if (day == open_day_ && (fd_ >= 0 || day_failed_)) return;
  if (fd_ >= 0) ::close(fd_);
  open_day_ = day;
  std::filesystem::path path = dir_ / (prefix_ + "." + utc_date(time));
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // A file continued from earlier may have been created readable by everyone.
  if (fd_ >= 0) (void)::fchmod(fd_, 0600);
  day_failed_ = fd_ < 0;
  if (day_failed_) {
    std::fprintf(stderr, "quorvane: could not open log file %s: %s; its lines are dropped\n", path.c_str(),
                 std::strerror(errno));
  }
}

void DailyFile::add(Clock::time_point time, std::string_view line) {
  std::int64_t day = utc_day(time);
  if (!pending_.empty() && day != pending_day_) write();
  if (pending_.empty()) {
    open_for(time, day);
    pending_day_ = day;
  }
  pending_ += line;
  pending_ += '\n';
}

void DailyFile::write() {
  if (pending_.empty()) return;
  if (fd_ >= 0) write_all(fd_, pending_);
  pending_.clear();
}

}  // namespace quorvane::logging
