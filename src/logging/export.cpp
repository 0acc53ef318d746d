#include "logging/export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging/init.h"

namespace quorvane::logging::export_ {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

constexpr std::string_view kLogFilePrefix = "quorvane.log";
constexpr zip_uint32_t kCompressionLevel = 6;
// The logs are the user's alone (0600): an archive unpacked elsewhere keeps them so.
constexpr zip_uint32_t kRegularFile0600 = S_IFREG | 0600;

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    std::uint32_t cp = length == 1 ? c : c & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (next & 0x3F);
    }
    static constexpr std::uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMinimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// The whole content of a file, or the step that failed ("open" or "read") and its error text.
struct ReadFailure {
  const char* step;
  std::string error;
};

std::expected<std::string, ReadFailure> read_whole(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ReadFailure{"open", std::strerror(errno)});
  std::string content;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      ReadFailure failure{"read", std::strerror(errno)};
      ::close(fd);
      return std::unexpected(std::move(failure));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

// The ZIP date and time fields of an instant in UTC (1980-01-01 00:00 for earlier instants).
struct DosTime {
  zip_uint16_t time = 0;
  zip_uint16_t date = (1 << 5) | 1;
};

DosTime dos_time_utc(Clock::time_point now) {
  DosTime out;
  std::time_t t = Clock::to_time_t(now);
  std::tm p{};
  if (!gmtime_r(&t, &p) || p.tm_year < 80) return out;
  out.time = static_cast<zip_uint16_t>((p.tm_hour << 11) | (p.tm_min << 5) | (p.tm_sec / 2));
  out.date = static_cast<zip_uint16_t>(((p.tm_year - 80) << 9) | ((p.tm_mon + 1) << 5) | p.tm_mday);
  return out;
}

// An archive written into a memory buffer. Entry contents stay owned here until the archive
// is finished, since libzip reads them only then.
class MemoryArchive {
 public:
  ~MemoryArchive() {
    if (archive_) zip_discard(archive_);
    if (buffer_) zip_source_free(buffer_);
  }

  Status open() {
    zip_error_t error;
    zip_error_init(&error);
    buffer_ = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (buffer_) archive_ = zip_open_from_source(buffer_, ZIP_TRUNCATE, &error);
    // The archive now owns the buffer; one more reference keeps it readable after closing.
    if (archive_) zip_source_keep(buffer_);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    if (!archive_) return fail_other(fmt::format("zip finish: {}", text));
    return {};
  }

  // Adds an entry; on failure returns the text for the failed step, "start" or "write".
  std::expected<void, std::pair<const char*, std::string>> add(const std::string& name, std::string content,
                                                               DosTime when) {
    const std::string& data = contents_.emplace_back(std::move(content));
    zip_source_t* source = zip_source_buffer(archive_, data.data(), data.size(), 0);
    if (!source) return std::unexpected(std::pair{"write", std::string(zip_strerror(archive_))});
    zip_int64_t index = zip_file_add(archive_, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      return std::unexpected(std::pair{"start", std::string(zip_strerror(archive_))});
    }
    auto i = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive_, i, ZIP_CM_DEFLATE, kCompressionLevel) != 0 ||
        zip_file_set_external_attributes(archive_, i, 0, ZIP_OPSYS_UNIX, kRegularFile0600 << 16) != 0 ||
        zip_file_set_dostime(archive_, i, when.time, when.date, 0) != 0) {
      return std::unexpected(std::pair{"start", std::string(zip_strerror(archive_))});
    }
    return {};
  }

  // Writes the central directory and returns the archive's bytes.
  Result<std::vector<std::uint8_t>> finish() {
    if (zip_close(archive_) != 0) return fail_other(fmt::format("zip finish: {}", zip_strerror(archive_)));
    archive_ = nullptr;
    contents_.clear();
    if (zip_source_open(buffer_) != 0) return finish_error();
    std::vector<std::uint8_t> bytes;
    bool ok = zip_source_seek(buffer_, 0, SEEK_END) == 0;
    zip_int64_t size = ok ? zip_source_tell(buffer_) : -1;
    ok = size >= 0 && zip_source_seek(buffer_, 0, SEEK_SET) == 0;
    if (ok) {
      bytes.resize(static_cast<std::size_t>(size));
      ok = zip_source_read(buffer_, bytes.data(), bytes.size()) == size;
    }
    if (!ok) {
      auto failure = finish_error();
      zip_source_close(buffer_);
      return failure;
    }
    zip_source_close(buffer_);
    return bytes;
  }

 private:
  Result<std::vector<std::uint8_t>> finish_error() {
    return fail_other(fmt::format("zip finish: {}", zip_error_strerror(zip_source_error(buffer_))));
  }

  zip_source_t* buffer_ = nullptr;
  zip_t* archive_ = nullptr;
  std::deque<std::string> contents_;
};

std::string system_info(const fs::path& dir, Clock::time_point now) {
  nlohmann::json info = {
      {"app_version", kAppVersion},
      {"arch", target_arch()},
      {"log_dir", dir.string()},
      {"os", kTargetOs},
      {"timestamp", unix_timestamp(now)},
  };
  // Invalid UTF-8 in the path is replaced rather than failing the dump.
  return info.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::uint64_t unix_timestamp(Clock::time_point now) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

Result<std::vector<std::uint8_t>> build_diagnostic_bundle(Clock::time_point now) {
  auto dir = log_dir();
  if (!dir) return fail_other("could not resolve log directory");
  const DosTime when = dos_time_utc(now);

  MemoryArchive archive;
  if (auto opened = archive.open(); !opened) return fail(opened.error());

  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) return fail_other(fmt::format("read log dir: {}", ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || entry_ec) continue;
    std::string name = it->path().filename().string();
    if (!valid_utf8(name) || !name.starts_with(kLogFilePrefix)) continue;
    auto content = read_whole(it->path());
    if (!content) return fail_other(fmt::format("{} {}: {}", content.error().step, name, content.error().error));
    if (auto added = archive.add(name, std::move(*content), when); !added) {
      return fail_other(fmt::format("zip {} {}: {}", added.error().first, name, added.error().second));
    }
  }

  if (auto added = archive.add("system_info.json", system_info(*dir, now), when); !added) {
    return fail_other(fmt::format("zip {} system_info: {}", added.error().first, added.error().second));
  }
  return archive.finish();
}

}  // namespace quorvane::logging::export_
