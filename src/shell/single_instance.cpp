#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "logging/log.h"

namespace quorvane::shell {

namespace {

constexpr std::string_view kSocketName = "dev.quorvane.app.sock";
constexpr std::string_view kRevealMessage = "reveal\n";
constexpr std::string_view kAck = "ok\n";
// The line after the acknowledgement that carries the page's launch address.
constexpr std::string_view kAddressPrefix = "page ";
constexpr std::size_t kAddressLineLimit = 1024;
// How long a second launch keeps trying to reach a primary that holds the lock but may not be
// listening yet, and how long either side waits for the other's line.
constexpr auto kConnectPatience = std::chrono::milliseconds(2000);
constexpr auto kConnectStep = std::chrono::milliseconds(20);
constexpr int kLineTimeoutMs = 2000;

std::string errno_message(int error) { return std::generic_category().message(error); }

QuorvaneError shell_error(std::string_view what, const std::filesystem::path& path, int error) {
  return QuorvaneError::shell(fmt::format("{} {}: {}", what, path.string(), errno_message(error)));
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

// Reads up to a line break (at most `limit` bytes); empty on timeout or a closed peer.
std::string read_line(int fd, std::size_t limit = 64) {
  std::string line;
  char c;
  while (line.size() < limit) {
    ssize_t got = ::recv(fd, &c, 1, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return {};
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

// Whether the process at the other end of a Unix socket runs as this process's user.
bool peer_is_own_user(int fd) {
  ucred peer{};
  socklen_t size = sizeof(peer);
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

// An address is handed over and printed only when it is printable ASCII without spaces: nothing
// in it can end the line it travels on or steer the terminal it is printed on.
bool printable_address(std::string_view address) {
  return !address.empty() && std::all_of(address.begin(), address.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// The address a primary's line carries, when it is one.
std::optional<std::string> address_of(std::string_view line) {
  if (!line.starts_with(kAddressPrefix) || !line.ends_with('\n')) return std::nullopt;
  std::string_view address = line.substr(kAddressPrefix.size(), line.size() - kAddressPrefix.size() - 1);
  if (!printable_address(address)) return std::nullopt;
  return std::string(address);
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
  // Without a socket (`listen_fd` -1) the guard only holds the lock.
  PrimaryGuard(int lock_fd, int listen_fd, std::filesystem::path socket_path, std::function<void()> on_reveal,
               PageAddressSource page_address)
      : lock_fd_(lock_fd),
        listen_fd_(listen_fd),
        socket_path_(std::move(socket_path)),
        on_reveal_(std::move(on_reveal)),
        page_address_(std::move(page_address)) {}

  // Starts the listener thread; false (the guard then holds the lock only) when it cannot.
  bool start_listening() {
    if (listen_fd_ < 0) return false;
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
      stop_socket();
      return false;
    }
    wake_read_ = wake[0];
    wake_write_ = wake[1];
    thread_ = std::thread([this] { serve(); });
    return true;
  }

  ~PrimaryGuard() override {
    if (thread_.joinable()) {
      char byte = 1;
      while (::write(wake_write_, &byte, 1) < 0 && errno == EINTR) {
      }
      thread_.join();
    }
    if (wake_read_ >= 0) ::close(wake_read_);
    if (wake_write_ >= 0) ::close(wake_write_);
    stop_socket();
    // Closing the descriptor releases the flock. The lock file itself stays: removing it would
    // let two launches lock two different files.
    ::close(lock_fd_);
  }

 private:
  void stop_socket() {
    if (listen_fd_ < 0) return;
    ::close(listen_fd_);
    listen_fd_ = -1;
    ::unlink(socket_path_.c_str());
  }

  void serve() {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        logging::warn("single-instance listener stopped", {{"error", errno_message(errno)}});
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      set_timeouts(client);
      // The socket is private to the user; the check keeps the address from anyone else all
      // the same (root included).
      if (peer_is_own_user(client) && read_line(client) == kRevealMessage) {
        if (on_reveal_) on_reveal_();
        send_all(client, kAck);
        auto address = page_address_ ? page_address_() : std::nullopt;
        if (address && printable_address(*address)) send_all(client, std::string(kAddressPrefix) + *address + "\n");
      }
      ::close(client);
    }
  }

  int lock_fd_;
  int listen_fd_;
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::filesystem::path socket_path_;
  std::function<void()> on_reveal_;
  PageAddressSource page_address_;
  std::thread thread_;
};

// A listening socket at `socket_path`, or the reason there is none.
Result<int> listen_at(const std::filesystem::path& socket_path) {
  auto address = socket_address(socket_path);
  if (!address) return fail(address.error());
  // We hold the lock, so a socket file left here belongs to a launch that has ended.
  ::unlink(socket_path.c_str());
  int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd < 0) return fail(shell_error("could not create socket for", socket_path, errno));
  auto close_on_error = [&](std::string_view what) {
    int error = errno;
    ::close(listen_fd);
    ::unlink(socket_path.c_str());
    return fail(shell_error(what, socket_path, error));
  };
  if (::bind(listen_fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) {
    int error = errno;
    ::close(listen_fd);
    return fail(shell_error("could not bind", socket_path, error));
  }
  if (::chmod(socket_path.c_str(), 0600) != 0) return close_on_error("could not restrict");
  if (::listen(listen_fd, 8) != 0) return close_on_error("could not listen on");
  return listen_fd;
}

// Replaces the lock file's content with `text`; a failure only costs later launches the reveal.
void record_in_lock_file(int lock_fd, std::string_view text) {
  if (::ftruncate(lock_fd, 0) != 0) return;
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t put = ::pwrite(lock_fd, text.data() + written, text.size() - written, static_cast<off_t>(written));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    written += static_cast<std::size_t>(put);
  }
}

// The socket's name: one per data folder, so instances of different data folders sharing a
// runtime directory never meet.
std::filesystem::path socket_path_for(const std::filesystem::path& lock_dir,
                                      const std::optional<std::filesystem::path>& socket_dir) {
  if (!socket_dir) return lock_dir / kSocketName;
  std::size_t key = std::hash<std::string>{}(lock_dir.lexically_normal().string());
  return *socket_dir / fmt::format("dev.quorvane.app-{:016x}.sock", key);
}

std::unique_ptr<InstanceGuard> become_primary(int lock_fd, const std::filesystem::path& lock_dir,
                                              const std::optional<std::filesystem::path>& socket_dir,
                                              std::function<void()> on_reveal, PageAddressSource page_address) {
  // A later launch must not read the socket of the instance before this one.
  record_in_lock_file(lock_fd, "");
  std::filesystem::path socket_path = socket_path_for(lock_dir, socket_dir);
  if (socket_dir) {
    std::error_code ignored;
    std::filesystem::create_directories(*socket_dir, ignored);
  }
  auto listening = listen_at(socket_path);
  if (!listening) {
    logging::warn("single instance runs without a reveal socket; a second launch cannot show this window",
                  {{"error", listening.error().display()}});
    record_in_lock_file(lock_fd, "\n");
    return std::make_unique<PrimaryGuard>(lock_fd, -1, socket_path, std::move(on_reveal), std::move(page_address));
  }
  auto guard =
      std::make_unique<PrimaryGuard>(lock_fd, *listening, socket_path, std::move(on_reveal), std::move(page_address));
  if (guard->start_listening()) {
    record_in_lock_file(lock_fd, socket_path.string() + "\n");
  } else {
    record_in_lock_file(lock_fd, "\n");
    logging::warn("single instance runs without a reveal socket; a second launch cannot show this window");
  }
  return guard;
}

// What the primary recorded in the lock file: nothing yet, no socket at all (an empty line), or
// its socket's path (one line).
struct Recorded {
  bool complete = false;
  std::optional<std::filesystem::path> socket;
};

Recorded recorded_socket(const std::filesystem::path& lock_path) {
  int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buffer[4096];
  ssize_t got;
  do {
    got = ::read(fd, buffer, sizeof(buffer));
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got <= 0) return {};
  std::string_view text(buffer, static_cast<std::size_t>(got));
  auto end = text.find('\n');
  if (end == std::string_view::npos) return {};
  if (end == 0) return {true, std::nullopt};
  return {true, std::filesystem::path(std::string(text.substr(0, end)))};
}

// What a reveal sent to a socket found: whether a process listened there, whether it
// acknowledged, which process it is, and the page's address it handed over.
struct RevealAnswer {
  bool reached = false;
  bool acknowledged = false;
  std::optional<pid_t> pid;
  std::optional<std::string> page_address;
};

RevealAnswer reveal_at(const std::filesystem::path& socket) {
  RevealAnswer answer;
  auto address = socket_address(socket);
  if (!address) return answer;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return answer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) == 0) {
    answer.reached = true;
    ucred peer{};
    socklen_t size = sizeof(peer);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.pid > 0) answer.pid = peer.pid;
    set_timeouts(fd);
    send_all(fd, kRevealMessage);
    answer.acknowledged = read_line(fd) == kAck;
    // An earlier version's primary closes after its acknowledgement: no address then.
    if (answer.acknowledged && peer_is_own_user(fd)) answer.page_address = address_of(read_line(fd, kAddressLineLimit));
  }
  ::close(fd);
  return answer;
}

// Asks the primary to reveal its window.
RevealAnswer forward_reveal(const std::filesystem::path& lock_path) {
  const auto deadline = std::chrono::steady_clock::now() + kConnectPatience;
  for (;;) {
    // The primary may hold the lock but not have recorded or opened its socket yet.
    Recorded recorded = recorded_socket(lock_path);
    if (recorded.complete && !recorded.socket) return {};  // it runs without one
    if (recorded.socket) {
      if (auto answer = reveal_at(*recorded.socket); answer.reached) return answer;
    }
    if (std::chrono::steady_clock::now() >= deadline) return {};
    std::this_thread::sleep_for(kConnectStep);
  }
}

// A running instance whose lock file was removed (a cleanup of the data folder) no longer
// stops a launch from locking a new file, but its socket still answers: the sockets this data
// folder's instance may listen on (in the runtime folder, or beside the lock) are asked first.
std::optional<RevealAnswer> running_without_its_lock_file(const std::filesystem::path& lock_dir,
                                                          const std::optional<std::filesystem::path>& socket_dir) {
  std::vector<std::filesystem::path> sockets{socket_path_for(lock_dir, socket_dir)};
  if (socket_dir) sockets.push_back(socket_path_for(lock_dir, std::nullopt));
  for (const auto& socket : sockets) {
    if (auto answer = reveal_at(socket); answer.reached) return answer;
  }
  return std::nullopt;
}

// Creates `dir` and its missing parents at 0700.
Status create_lock_dir(const std::filesystem::path& dir) {
  struct stat info {};
  if (::stat(dir.c_str(), &info) == 0) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent = create_lock_dir(dir.parent_path()); !parent) return parent;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(shell_error("could not create", dir, errno));
  return {};
}

}  // namespace

Result<InstanceClaim> claim_single_instance(const std::filesystem::path& lock_dir,
                                            const std::optional<std::filesystem::path>& socket_dir,
                                            std::function<void()> on_reveal, PageAddressSource page_address) {
  if (auto created = create_lock_dir(lock_dir); !created) return fail(created.error());

  const std::filesystem::path lock_path = lock_dir / kInstanceLockName;
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return fail(shell_error("could not open", lock_path, errno));

  int locked;
  do {
    locked = ::flock(lock_fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked == 0) {
    if (auto running = running_without_its_lock_file(lock_dir, socket_dir)) {
      ::close(lock_fd);
      return InstanceClaim{InstanceRole::Secondary, nullptr, running->acknowledged, running->pid,
                           std::move(running->page_address)};
    }
    return InstanceClaim{InstanceRole::Primary,
                         become_primary(lock_fd, lock_dir, socket_dir, std::move(on_reveal), std::move(page_address)),
                         false, std::nullopt, std::nullopt};
  }
  int error = errno;
  ::close(lock_fd);
  if (error != EWOULDBLOCK) return fail(shell_error("could not lock", lock_path, error));

  RevealAnswer answer = forward_reveal(lock_path);
  if (!answer.acknowledged) logging::warn("could not reach the running instance to reveal its window");
  return InstanceClaim{InstanceRole::Secondary, nullptr, answer.acknowledged, answer.pid, std::move(answer.page_address)};
}

}  // namespace quorvane::shell
