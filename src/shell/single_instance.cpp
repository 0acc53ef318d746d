#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "logging/log.h"

namespace quorvane::shell {

namespace {

constexpr std::string_view kLockName = "dev.quorvane.app.lock";
constexpr std::string_view kSocketName = "dev.quorvane.app.sock";
constexpr std::string_view kRevealMessage = "reveal\n";
constexpr std::string_view kAck = "ok\n";
// How long a second launch keeps trying to reach a primary that holds the lock but may not be
// listening yet, and how long either side waits for the other's line.
constexpr auto kConnectPatience = std::chrono::milliseconds(2000);
constexpr auto kConnectStep = std::chrono::milliseconds(20);
constexpr int kLineTimeoutMs = 2000;

std::string os_error(int error) { return std::generic_category().message(error); }

QuorvaneError shell_error(std::string_view what, const std::filesystem::path& path, int error) {
  return QuorvaneError::shell(fmt::format("{} {}: {}", what, path.string(), os_error(error)));
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(address.sun_path)) {
    return fail(QuorvaneError::shell(fmt::format("single-instance socket path too long: {}", text)));
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

void set_timeouts(int fd) {
  timeval timeout{kLineTimeoutMs / 1000, (kLineTimeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
}

// Reads up to a line break (at most 64 bytes); empty on timeout or a closed peer.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (line.size() < 64) {
    ssize_t got = ::recv(fd, &c, 1, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return {};
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

void send_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t put = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(put));
  }
}

class PrimaryGuard final : public InstanceGuard {
 public:
  PrimaryGuard(int lock_fd, int listen_fd, int wake_read, int wake_write, std::filesystem::path socket_path,
               std::function<void()> on_reveal)
      : lock_fd_(lock_fd),
        listen_fd_(listen_fd),
        wake_read_(wake_read),
        wake_write_(wake_write),
        socket_path_(std::move(socket_path)),
        on_reveal_(std::move(on_reveal)) {
    thread_ = std::thread([this] { serve(); });
  }

  ~PrimaryGuard() override {
    char byte = 1;
    while (::write(wake_write_, &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
    ::close(wake_read_);
    ::close(wake_write_);
    // Closing the descriptor releases the flock. The lock file itself stays: removing it would
    // let two launches lock two different files.
    ::close(lock_fd_);
  }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        logging::warn("single-instance listener stopped", {{"error", os_error(errno)}});
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      set_timeouts(client);
      if (read_line(client) == kRevealMessage) {
        if (on_reveal_) on_reveal_();
        send_all(client, kAck);
      }
      ::close(client);
    }
  }

  int lock_fd_;
  int listen_fd_;
  int wake_read_;
  int wake_write_;
  std::filesystem::path socket_path_;
  std::function<void()> on_reveal_;
  std::thread thread_;
};

Result<std::unique_ptr<InstanceGuard>> become_primary(int lock_fd, const std::filesystem::path& socket_path,
                                                      std::function<void()> on_reveal) {
  auto address = socket_address(socket_path);
  if (!address) return fail(address.error());
  // We hold the lock, so a socket file left here belongs to a launch that has ended.
  ::unlink(socket_path.c_str());
  int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd < 0) return fail(shell_error("could not create socket for", socket_path, errno));
  auto close_on_error = [&](std::string_view what) {
    int error = errno;
    ::close(listen_fd);
    return fail(shell_error(what, socket_path, error));
  };
  if (::bind(listen_fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) {
    return close_on_error("could not bind");
  }
  if (::chmod(socket_path.c_str(), 0600) != 0) return close_on_error("could not restrict");
  if (::listen(listen_fd, 8) != 0) return close_on_error("could not listen on");
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return close_on_error("could not create a wake pipe for");
  return std::unique_ptr<InstanceGuard>(
      new PrimaryGuard(lock_fd, listen_fd, wake[0], wake[1], socket_path, std::move(on_reveal)));
}

// Asks the primary to reveal its window; true once it has acknowledged.
bool forward_reveal(const std::filesystem::path& socket_path) {
  auto address = socket_address(socket_path);
  if (!address) return false;
  const auto deadline = std::chrono::steady_clock::now() + kConnectPatience;
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) == 0) {
      set_timeouts(fd);
      send_all(fd, kRevealMessage);
      bool acknowledged = read_line(fd) == kAck;
      ::close(fd);
      return acknowledged;
    }
    ::close(fd);
    // The primary may hold the lock but not listen yet.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kConnectStep);
  }
}

}  // namespace

Result<InstanceClaim> claim_single_instance(const std::filesystem::path& dir, std::function<void()> on_reveal) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(QuorvaneError::shell(fmt::format("could not create {}: {}", dir.string(), ec.message())));

  const std::filesystem::path lock_path = dir / kLockName;
  const std::filesystem::path socket_path = dir / kSocketName;
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return fail(shell_error("could not open", lock_path, errno));

  int locked;
  do {
    locked = ::flock(lock_fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked == 0) {
    auto guard = become_primary(lock_fd, socket_path, std::move(on_reveal));
    if (!guard) {
      ::close(lock_fd);
      return fail(guard.error());
    }
    return InstanceClaim{InstanceRole::Primary, std::move(*guard), false};
  }
  int error = errno;
  ::close(lock_fd);
  if (error != EWOULDBLOCK) return fail(shell_error("could not lock", lock_path, error));

  bool delivered = forward_reveal(socket_path);
  if (!delivered) logging::warn("could not reach the running instance to reveal its window");
  return InstanceClaim{InstanceRole::Secondary, nullptr, delivered};
}

}  // namespace quorvane::shell
