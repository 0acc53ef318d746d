#include "sidecar/http_client.h"

#include "core/ascii.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace quorvane::sidecar::http_client {

namespace {

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

constexpr std::string_view kNoAnswerWithin = "no answer within ";

size_t append_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// One exchange on `handle`, whose options are set here from scratch; a connection the handle
// keeps from an earlier exchange is reused when it is still open.
Result<HttpResponse> perform(CURL* handle, const HttpRequest& request) {
  std::unique_ptr<curl_slist, HeaderListDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    curl_slist* grown = curl_slist_append(headers.get(), fmt::format("{}: {}", name, value).c_str());
    if (!grown) return fail(QuorvaneError::io("could not build the request headers"));
    (void)headers.release();
    headers.reset(grown);
  }
  // Without this curl would answer a POST body with "Expect: 100-continue" and wait for it.
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    curl_slist* grown = curl_slist_append(headers.get(), "Expect:");
    if (grown) {
      (void)headers.release();
      headers.reset(grown);
    }
  }

  std::string body;
  char error_text[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "GET") curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  if (headers) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);

  CURLcode code = curl_easy_perform(handle);
  if (code == CURLE_OPERATION_TIMEDOUT) {
    return fail(QuorvaneError::io(fmt::format("{}{} ms", kNoAnswerWithin, request.timeout.count())));
  }
  if (code != CURLE_OK) {
    return fail(QuorvaneError::io(error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(code)));
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  return HttpResponse{static_cast<int>(status), std::move(body)};
}

}  // namespace

Result<HttpResponse> send(const HttpRequest& request) {
  global_init_once();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail(QuorvaneError::io("could not create an HTTP client"));
  return perform(curl.get(), request);
}

// The kept connections speak HTTP/1.1 over a plain socket: on loopback a whole exchange takes
// tens of microseconds, and a general-purpose client's own bookkeeping (option setting, its
// connection cache, its state machine) cost about as much again on every call.
namespace {

using Clock = std::chrono::steady_clock;

// Bounds on what a server may send: a head larger than this, or a body larger than the other,
// is refused rather than buffered without end.
constexpr std::size_t kHeadLimit = 64 * 1024;
constexpr std::size_t kBodyLimit = 256 * 1024 * 1024;

struct Target {
  sockaddr_in address{};
  std::string host;  // the Host header: the URL's authority as written
  std::string path;  // path and query, at least "/"
};

bool is_visible(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) > 0x20 && c != 0x7f; });
}

// Only http URLs naming an IPv4 address or localhost: this client never resolves names.
Result<Target> parse_target(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme) || !is_visible(url)) {
    return fail(QuorvaneError::io(fmt::format("unsupported URL for a loopback call: {}", url)));
  }
  std::string_view rest = url.substr(scheme.size());
  const std::size_t authority_end = std::min(rest.find('/'), rest.find('?'));
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view path = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  std::string_view host = authority;
  unsigned port = 80;
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    std::string_view digits = authority.substr(colon + 1);
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535) {
      return fail(QuorvaneError::io(fmt::format("invalid port in URL: {}", url)));
    }
  }
  Target target;
  target.address.sin_family = AF_INET;
  target.address.sin_port = htons(static_cast<uint16_t>(port));
  const std::string numeric = host == "localhost" ? std::string("127.0.0.1") : std::string(host);
  if (host.empty() || host.find('@') != std::string_view::npos ||
      ::inet_pton(AF_INET, numeric.c_str(), &target.address.sin_addr) != 1) {
    return fail(QuorvaneError::io(fmt::format("unsupported host in URL: {}", url)));
  }
  target.host = std::string(authority);
  target.path = path.empty() ? std::string("/") : path.starts_with('?') ? "/" + std::string(path) : std::string(path);
  return target;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// The request as it goes on the wire, in one piece. Header values holding a line break or
// another control character are refused: they would let a value add headers of its own.
Result<std::string> request_bytes(const HttpRequest& request, const Target& target) {
  if (!is_token(request.method)) return fail(QuorvaneError::io("invalid request method"));
  std::string wire;
  wire.reserve(256 + request.body.size());
  wire.append(request.method).append(" ").append(target.path).append(" HTTP/1.1\r\nHost: ").append(target.host);
  wire.append("\r\nAccept: */*\r\n");
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name)) return fail(QuorvaneError::io("invalid request header name"));
    if (std::any_of(value.begin(), value.end(), [](char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f; })) {
      return fail(QuorvaneError::io(fmt::format("invalid value of request header {}", name)));
    }
    wire.append(name).append(": ").append(value).append("\r\n");
  }
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
    wire.append("Content-Length: ").append(std::to_string(request.body.size())).append("\r\n");
  }
  wire.append("\r\n").append(request.body);
  return wire;
}

QuorvaneError no_answer_within(std::chrono::milliseconds timeout) {
  return QuorvaneError::io(fmt::format("{}{} ms", kNoAnswerWithin, timeout.count()));
}

// Waits until `fd` is ready for `events` or the deadline passes; false when it passed.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // the following call reports the error
  }
}

// A non-blocking connection to the target with Nagle's delay off, or the error.
Result<int> connect_to(const Target& target, Clock::time_point deadline, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(QuorvaneError::io(fmt::format("could not open a socket: {}", std::strerror(errno))));
  const auto failed = [&](int error) {
    ::close(fd);
    char address[INET_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET, &target.address.sin_addr, address, sizeof(address));
    return fail(QuorvaneError::io(fmt::format("Failed to connect to {} port {}: {}", address,
                                              ntohs(target.address.sin_port), std::strerror(error))));
  };
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target.address), sizeof(target.address)) != 0) {
    if (errno != EINPROGRESS) return failed(errno);
    if (!wait_for(fd, POLLOUT, deadline)) {
      ::close(fd);
      return fail(no_answer_within(timeout));
    }
    int error = 0;
    socklen_t size = sizeof(error);
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) return failed(error);
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

// Whether a kept connection can carry a request: the server has sent nothing since the last
// answer, neither bytes nor its end of the connection.
bool still_open(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, 0) == 0;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) { return core::ascii::trim(text, core::ascii::kHeaderSpace); }

// Reads one response from bytes as they arrive: the head, then a body framed by
// Content-Length, by chunks, or by the end of the connection. Interim 1xx answers are skipped.
class ResponseReader {
 public:
  explicit ResponseReader(bool head_request) : head_request_(head_request) {}

  enum class State { More, Done, Bad };

  // Takes the bytes received so far (appended by the caller) and says where the answer stands.
  State advance() {
    for (;;) {
      switch (phase_) {
        case Phase::Head: {
          auto end = buffer.find("\r\n\r\n", scanned_);
          if (end == std::string::npos) {
            scanned_ = buffer.size() >= 3 ? buffer.size() - 3 : 0;
            if (buffer.size() > kHeadLimit) return bad("the answer's head is too large");
            return State::More;
          }
          if (end > kHeadLimit) return bad("the answer's head is too large");
          if (!read_head(std::string_view(buffer).substr(0, end))) return State::Bad;
          at_ = end + 4;
          scanned_ = 0;
          if (interim_) {
            buffer.erase(0, at_);
            at_ = 0;
            interim_ = false;
            continue;
          }
          break;
        }
        case Phase::Length:
          if (buffer.size() - at_ < remaining_) return State::More;
          response.body.assign(buffer, at_, remaining_);
          at_ += remaining_;
          return finish();
        case Phase::ChunkSize: {
          auto end = buffer.find("\r\n", at_);
          if (end == std::string::npos) return buffer.size() - at_ > 1024 ? bad("a chunk size line is too long") : State::More;
          std::string_view line = std::string_view(buffer).substr(at_, end - at_);
          line = line.substr(0, line.find(';'));
          line = trim(line);
          std::size_t size = 0;
          auto [stop, error] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
          if (line.empty() || error != std::errc() || stop != line.data() + line.size()) return bad("a chunk size is malformed");
          if (size > kBodyLimit - response.body.size()) return bad("the answer's body is too large");
          at_ = end + 2;
          remaining_ = size;
          phase_ = size == 0 ? Phase::Trailer : Phase::ChunkData;
          continue;
        }
        case Phase::ChunkData: {
          if (buffer.size() - at_ < remaining_ + 2) return State::More;
          if (buffer.compare(at_ + remaining_, 2, "\r\n") != 0) return bad("a chunk does not end where its size says");
          response.body.append(buffer, at_, remaining_);
          at_ += remaining_ + 2;
          // What is decoded is dropped, so a long chunked body is not scanned again and again.
          buffer.erase(0, at_);
          at_ = 0;
          phase_ = Phase::ChunkSize;
          continue;
        }
        case Phase::Trailer: {
          auto end = buffer.find("\r\n", at_);
          if (end == std::string::npos) return buffer.size() - at_ > kHeadLimit ? bad("the answer's trailer is too large") : State::More;
          const bool last = end == at_;
          at_ = end + 2;
          if (last) return finish();
          continue;
        }
        case Phase::UntilClose:
          if (buffer.size() - at_ > kBodyLimit) return bad("the answer's body is too large");
          return State::More;
      }
      // A head was read: choose how its body is framed.
      if (no_body_) {
        return finish();
      } else if (chunked_) {
        phase_ = Phase::ChunkSize;
      } else if (length_) {
        if (*length_ > kBodyLimit) return bad("the answer's body is too large");
        remaining_ = *length_;
        phase_ = Phase::Length;
      } else {
        phase_ = Phase::UntilClose;
        keep_ = false;
      }
    }
  }

  // The server closed its end: that completes a body read until the close, nothing else.
  State closed() {
    if (phase_ != Phase::UntilClose) return bad("the connection closed in the middle of the answer");
    response.body.assign(buffer, at_);
    at_ = buffer.size();
    return finish();
  }

  // Whether the connection may carry another request once the answer is complete.
  bool reusable() const { return keep_; }
  const std::string& problem() const { return problem_; }

  std::string buffer;
  HttpResponse response;

 private:
  enum class Phase { Head, Length, ChunkSize, ChunkData, Trailer, UntilClose };

  State bad(std::string text) {
    problem_ = std::move(text);
    return State::Bad;
  }

  State finish() {
    // Bytes after the answer were never asked for: such a connection is not used again.
    if (at_ != buffer.size()) keep_ = false;
    return State::Done;
  }

  bool read_head(std::string_view head) {
    auto line_end = head.find("\r\n");
    std::string_view status_line = head.substr(0, line_end);
    // "HTTP/1.x SSS reason"
    if (status_line.size() < 12 || !status_line.starts_with("HTTP/1.") || status_line[8] != ' ') {
      bad("the answer's status line is malformed");
      return false;
    }
    int status = 0;
    auto [stop, error] = std::from_chars(status_line.data() + 9, status_line.data() + 12, status);
    if (error != std::errc() || stop != status_line.data() + 12 || status < 100) {
      bad("the answer's status is malformed");
      return false;
    }
    const bool http10 = status_line[7] == '0';
    keep_ = !http10;
    chunked_ = false;
    length_.reset();
    std::string_view fields = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
    while (!fields.empty()) {
      auto end = fields.find("\r\n");
      std::string_view line = fields.substr(0, end);
      fields = end == std::string_view::npos ? std::string_view() : fields.substr(end + 2);
      auto colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) {
        bad("an answer header is malformed");
        return false;
      }
      const std::string name = lower(line.substr(0, colon));
      const std::string value = lower(trim(line.substr(colon + 1)));
      if (name == "content-length") {
        std::size_t length = 0;
        auto [at, failed] = std::from_chars(value.data(), value.data() + value.size(), length);
        if (value.empty() || failed != std::errc() || at != value.data() + value.size() || (length_ && *length_ != length)) {
          bad("the answer's Content-Length is malformed");
          return false;
        }
        length_ = length;
      } else if (name == "transfer-encoding") {
        if (value != "chunked" && !value.ends_with(", chunked") && !value.ends_with(",chunked")) {
          bad(fmt::format("unsupported transfer encoding: {}", value));
          return false;
        }
        chunked_ = true;
      } else if (name == "connection") {
        if (value.find("close") != std::string::npos) keep_ = false;
        if (http10 && value.find("keep-alive") != std::string::npos) keep_ = true;
      }
    }
    // A chunked body's own framing wins over a length sent beside it; such an answer is odd
    // enough that its connection is not reused.
    if (chunked_ && length_) keep_ = false;
    interim_ = status >= 100 && status < 200 && status != 101;
    no_body_ = head_request_ || status == 204 || status == 304 || (status >= 100 && status < 200);
    response.status = status;
    return true;
  }

  bool head_request_;
  Phase phase_ = Phase::Head;
  std::size_t scanned_ = 0, at_ = 0, remaining_ = 0;
  std::optional<std::size_t> length_;
  bool chunked_ = false, keep_ = true, interim_ = false, no_body_ = false;
  std::string problem_;
};

// One exchange on one connection, driven as far as the caller waits: the request's bytes, how
// many went out, and the answer as it arrives.
struct Exchange {
  Exchange(int fd_, bool head_request) : fd(fd_), reader(head_request) {}
  ~Exchange() {
    if (fd >= 0) ::close(fd);
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  int fd;
  std::size_t sent = 0;
  bool waited = false;    // the first wait for the answer is behind
  bool got_byte = false;  // some byte of an answer came back
  ResponseReader reader;
};

// Where driving an exchange left it: answered (or failed), or still waiting at the pause.
struct Progress {
  std::optional<Result<HttpResponse>> answer;
  bool reusable = false;  // the connection may carry the next request
};

// Drives `exchange` until its answer is complete, it fails, or `pause` comes (then the answer
// is left unset, and driving it again later goes on where it stopped); `deadline` bounds the
// whole request.
Progress drive(Exchange& exchange, std::string_view wire, Clock::time_point pause, Clock::time_point deadline,
               std::chrono::milliseconds timeout) {
  Progress progress;
  const auto stop = std::min(pause, deadline);
  // Waits for the socket; false when the wait ended at the pause or the deadline, with the
  // timeout answered in the latter case.
  const auto ready = [&](short events) {
    if (wait_for(exchange.fd, events, stop)) return true;
    if (Clock::now() >= deadline) progress.answer = fail(no_answer_within(timeout));
    return false;
  };
  const auto lost = [&](int error) {
    progress.answer = fail(QuorvaneError::io(error == 0 ? std::string("the server closed the connection without answering")
                                                        : fmt::format("the connection to the server broke: {}", std::strerror(error))));
    return progress;
  };
  const auto malformed = [&] {
    progress.answer = fail(QuorvaneError::io(fmt::format("malformed answer: {}", exchange.reader.problem())));
    return progress;
  };
  while (exchange.sent < wire.size() && !exchange.got_byte) {
    ssize_t n = ::send(exchange.fd, wire.data() + exchange.sent, wire.size() - exchange.sent, MSG_NOSIGNAL);
    if (n > 0) {
      exchange.sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A server that stops reading may have answered already (an error before the body).
      if (!ready(POLLOUT | POLLIN)) return progress;
      pollfd entry{exchange.fd, POLLOUT | POLLIN, 0};
      if (::poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN) && !(entry.revents & POLLOUT)) break;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return lost(errno);
    }
  }
  // The answer cannot be there yet when the request has just gone out: wait for it first
  // rather than spend a read that finds nothing.
  if (!exchange.waited) {
    if (!ready(POLLIN)) return progress;
    exchange.waited = true;
  }
  char chunk[64 * 1024];
  for (;;) {
    ssize_t n = ::recv(exchange.fd, chunk, sizeof(chunk), 0);
    if (n > 0) {
      exchange.got_byte = true;
      exchange.reader.buffer.append(chunk, static_cast<std::size_t>(n));
      auto state = exchange.reader.advance();
      if (state == ResponseReader::State::More) continue;
      if (state == ResponseReader::State::Bad) return malformed();
      progress.reusable = exchange.reader.reusable() && exchange.sent == wire.size();
      progress.answer = std::move(exchange.reader.response);
      return progress;
    }
    if (n == 0) {
      if (!exchange.got_byte) return lost(0);
      if (exchange.reader.closed() == ResponseReader::State::Bad) return malformed();
      progress.answer = std::move(exchange.reader.response);
      return progress;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!ready(POLLIN)) return progress;
      continue;
    }
    if (!exchange.got_byte) return lost(errno);
    progress.answer = fail(QuorvaneError::io(fmt::format("the connection to the server broke: {}", std::strerror(errno))));
    return progress;
  }
}

}  // namespace

class KeepAliveClient::InFlight {
 public:
  Target target;
  std::string wire;
  bool head_request = false;
  Clock::time_point deadline;
  std::chrono::milliseconds timeout{0};
  bool reused = false;   // the connection was a kept one
  bool retried = false;  // the request went out again on a new connection
  std::unique_ptr<Exchange> exchange;
};

KeepAliveClient::KeepAliveClient(std::size_t max_idle) : max_idle_(max_idle) {}

KeepAliveClient::~KeepAliveClient() {
  for (const auto& kept : idle_) ::close(kept.fd);
}

int KeepAliveClient::take_idle(const void* address, std::size_t size, const std::string& host) {
  std::lock_guard lock(mutex_);
  while (!idle_.empty()) {
    // The newest first: it is the least likely to have met the server's idle timeout.
    auto found = std::find_if(idle_.rbegin(), idle_.rend(), [&](const Kept& kept) {
      return kept.host == host && kept.address.size() == size && std::memcmp(kept.address.data(), address, size) == 0;
    });
    if (found == idle_.rend()) return -1;
    const int fd = found->fd;
    idle_.erase(std::next(found).base());
    if (still_open(fd)) return fd;
    ::close(fd);
  }
  return -1;
}

void KeepAliveClient::give_back(int fd, const void* address, std::size_t size, const std::string& host) {
  std::lock_guard lock(mutex_);
  if (idle_.size() >= max_idle_) {
    ::close(fd);
    return;
  }
  Kept kept{fd, host, std::string(static_cast<const char*>(address), size)};
  idle_.push_back(std::move(kept));
}

std::optional<Result<HttpResponse>> KeepAliveClient::advance(InFlight& call, std::chrono::steady_clock::time_point pause) {
  for (;;) {
    Progress progress = drive(*call.exchange, call.wire, pause, call.deadline, call.timeout);
    if (!progress.answer) return std::nullopt;
    Result<HttpResponse>& answer = *progress.answer;
    // A kept connection that the server closed just as the request went out got nothing back:
    // the request goes out once more on a connection of its own.
    if (!answer && call.reused && !call.retried && !call.exchange->got_byte && !timed_out(answer.error())) {
      call.exchange.reset();
      auto opened = connect_to(call.target, call.deadline, call.timeout);
      if (!opened) return fail(opened.error());
      call.exchange = std::make_unique<Exchange>(*opened, call.head_request);
      call.retried = true;
      continue;
    }
    if (answer && progress.reusable) {
      give_back(std::exchange(call.exchange->fd, -1), &call.target.address, sizeof(call.target.address), call.target.host);
    }
    call.exchange.reset();
    return std::move(answer);
  }
}

KeepAliveClient::Started KeepAliveClient::send_until(const HttpRequest& request, std::chrono::steady_clock::time_point pause) {
  auto call = std::make_shared<InFlight>();
  call->deadline = Clock::now() + request.timeout;
  call->timeout = request.timeout;
  auto target = parse_target(request.url);
  if (!target) return Result<HttpResponse>(fail(target.error()));
  call->target = std::move(*target);
  auto wire = request_bytes(request, call->target);
  if (!wire) return Result<HttpResponse>(fail(wire.error()));
  call->wire = std::move(*wire);
  call->head_request = request.method == "HEAD";

  int fd = take_idle(&call->target.address, sizeof(call->target.address), call->target.host);
  call->reused = fd >= 0;
  if (!call->reused) {
    auto opened = connect_to(call->target, call->deadline, call->timeout);
    if (!opened) return Result<HttpResponse>(fail(opened.error()));
    fd = *opened;
  }
  call->exchange = std::make_unique<Exchange>(fd, call->head_request);
  if (auto answer = advance(*call, pause)) return std::move(*answer);
  return call;
}

Result<HttpResponse> KeepAliveClient::finish(std::shared_ptr<InFlight> call) {
  if (!call || !call->exchange) return fail(QuorvaneError::io("no request in flight"));
  return *advance(*call, Clock::time_point::max());
}

Result<HttpResponse> KeepAliveClient::send(const HttpRequest& request) {
  auto started = send_until(request, Clock::time_point::max());
  if (auto* answer = std::get_if<Result<HttpResponse>>(&started)) return std::move(*answer);
  return finish(std::get<std::shared_ptr<InFlight>>(std::move(started)));
}

bool timed_out(const QuorvaneError& error) {
  return error.kind() == ErrorKind::Io && error.message().starts_with(kNoAnswerWithin);
}

}  // namespace quorvane::sidecar::http_client
