/*
 * Sends JSON requests to a gateway over libcurl, either as one blocking call or as a stream read
 * step by step. The blocking path builds the body, posts it, decodes the answer's text by its
 * charset, then parses it on a 2xx status or turns it into an error on another; the typed calls
 * are layers over the raw one. The streaming path hands the same kind of POST to a call object
 * whose owner asks for the next step until the end. Both draw on a connection pool that a stream
 * keeps alive by itself.
 */
#include "gateway/gateway_client.h"

#include <curl/curl.h>
#include <iconv.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/config.h"
#include "core/strict_json.h"
#include "core/text_file.h"
#include "core/utf8_lossy.h"
#include "logging/log.h"

namespace quorvane::gateway {

namespace {

constexpr std::string_view kNoStaticToken = "no static auth token; forward the caller's bearer via invoke_with_token";

// The Pool constructor runs this before its first curl call. A thread that arrives while the first
// is still initialising waits for it, so none goes on with a half-initialised library.
void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view text) { return core::ascii::lower(text); }

// Line endings are cut from the back only, which is enough for header lines: a bare "\r\n" becomes
// empty, and on_header takes that as the end of a head.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// The charset parameter of a Content-Type value, lower-cased and unquoted; empty when none.
std::string charset_of(std::string_view content_type) {
  // The whole value is lowered first so that the parameter name matches in any case. For example,
  // text/plain; Charset="ISO-8859-1"; x=y gives iso-8859-1: cut after the 8 characters of
  // "charset=", then at the next semicolon, trimmed and stripped of its quotes.
  std::string lowered = lower(content_type);
  std::size_t at = lowered.find("charset=");
  if (at == std::string::npos) return {};
  std::string_view value = std::string_view(lowered).substr(at + 8);
  value = value.substr(0, value.find(';'));
  value = trim(value);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  // value is a view into the local string lowered, so the result has to be a copy.
  return std::string(value);
}

// Converts from a charset iconv knows into UTF-8, an unconvertible byte becoming U+FFFD.
std::optional<std::string> iconv_to_utf8(std::string_view bytes, const std::string& charset) {
  // nullopt means that iconv does not know the charset, as opposed to a conversion with bad bytes
  // in it; decode_body then reads the bytes as UTF-8.
  iconv_t cd = ::iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  std::string input(bytes);
  char* in = input.data();
  std::size_t in_left = input.size();
  std::array<char, 4096> buffer;
  while (in_left > 0) {
    char* to = buffer.data();
    std::size_t to_left = buffer.size();
    std::size_t done = ::iconv(cd, &in, &in_left, &to, &to_left);
    // Appended before the result is looked at, because iconv may have converted a good part of the
    // input before it stopped on an error or a full buffer.
    out.append(buffer.data(), buffer.size() - to_left);
    if (done != static_cast<std::size_t>(-1)) continue;
    // E2BIG only says that the 4096-byte buffer is full. in and in_left already stand at the first
    // unread byte, so the next round goes on from there with an empty buffer.
    if (errno == E2BIG) continue;
    // An invalid or incomplete sequence: one replacement, then go on after its first byte.
    out.append("\xEF\xBF\xBD");
    // iconv leaves in at the start of the bad sequence, so stepping over one byte guarantees
    // progress and the loop ends. The reset call after it drops any shift state the bad bytes left
    // behind.
    ++in;
    --in_left;
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  ::iconv_close(cd);
  return out;
}

bool header_safe(std::string_view value) {
  // The length 3 is given explicitly because a view made from the bare literal would stop at its
  // NUL, and NUL would then not be searched for.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The request body: the four members in their fixed order around values that keep their own
// (sorted) member order.
std::string invoke_body(std::string_view feature, const std::string& turn_id, const nlohmann::json& input,
                        const std::optional<nlohmann::json>& context) {
  // Assembled by hand because nlohmann::json would sort the members, putting context before
  // feature. Each part is still dumped by the library, which does the quoting and escaping and
  // throws on strings that are not UTF-8. Without a context the member is left out, not sent as
  // null.
  std::string body = "{\"feature\":" + nlohmann::json(feature).dump() + ",\"turn_id\":" + nlohmann::json(turn_id).dump() +
                     ",\"input\":" + input.dump();
  if (context) body += ",\"context\":" + context->dump();
  body += "}";
  return body;
}

// Serde-style names of what was found, for the reader's messages.
std::string describe(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::null: return "null";
    case nlohmann::ordered_json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::ordered_json::value_t::number_integer: return fmt::format("integer `{}`", value.get<int64_t>());
    case nlohmann::ordered_json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<uint64_t>());
    // Uses the JSON writer's own form, so that 1.0 is shown as 1.0 and stays recognisable as a
    // float next to the integer cases.
    case nlohmann::ordered_json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
    case nlohmann::ordered_json::value_t::string: return "a string";
    case nlohmann::ordered_json::value_t::array: return "a sequence";
    case nlohmann::ordered_json::value_t::object: return "a map";
    default: return "a value";
  }
}

std::string invalid_type(const nlohmann::ordered_json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

// Returns the error text, or nullopt when out has been set; on an error out is left untouched.
// Floats are refused even when whole, so 5.0 is an invalid type.
std::optional<std::string> read_i64(const nlohmann::ordered_json& value, std::string_view name, int64_t& out) {
  // This test has to come first: the parser stores non-negative integers as unsigned, and
  // is_number_integer is true for those too. Without the range check 9223372036854775808, one
  // above the int64 maximum, would turn negative in the cast.
  if (value.is_number_unsigned()) {
    auto v = value.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return fmt::format("{}: invalid value: integer `{}`, expected i64", name, v);
    }
    out = static_cast<int64_t>(v);
    return std::nullopt;
  }
  if (value.is_number_integer()) {
    out = value.get<int64_t>();
    return std::nullopt;
  }
  return fmt::format("{}: {}", name, invalid_type(value, "i64"));
}

// Integers are accepted as well as floats, so a cost written as 0 reads as 0.0.
std::optional<std::string> read_f64(const nlohmann::ordered_json& value, std::string_view name, double& out) {
  if (!value.is_number()) return fmt::format("{}: {}", name, invalid_type(value, "f64"));
  out = value.get<double>();
  return std::nullopt;
}

// Takes usage either as an object or as an array in the order of kNames. Both forms are first
// mapped to the same five pointers, so the checks after that are written once. Unknown object
// members are ignored.
GatewayResult<UsageInfo> read_usage(const nlohmann::ordered_json& value) {
  static constexpr std::array<std::string_view, 5> kNames = {"tokens_consumed", "cost_usd", "remaining_usd",
                                                              "budget_usd", "latency_ms"};
  std::array<const nlohmann::ordered_json*, 5> members{};
  if (value.is_array()) {
    if (value.size() != 4 && value.size() != 5) {
      return std::unexpected(GatewayClientError::parse(
          fmt::format("usage: invalid length {}, expected struct UsageInfo with 4 or 5 elements", value.size())));
    }
    // An array of four leaves members[4] null, the same state as an object without latency_ms.
    for (std::size_t i = 0; i < value.size(); ++i) members[i] = &value[i];
  } else if (value.is_object()) {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      auto found = value.find(kNames[i]);
      if (found != value.end()) members[i] = &*found;
    }
  } else {
    return std::unexpected(GatewayClientError::parse("usage: " + invalid_type(value, "struct UsageInfo")));
  }
  // Only the first four are required, and the first one missing in the order of kNames is the one
  // reported. latency_ms at index 4 may be absent.
  for (std::size_t i = 0; i < 4; ++i) {
    if (!members[i]) return std::unexpected(GatewayClientError::parse(fmt::format("usage: missing field `{}`", kNames[i])));
  }
  UsageInfo usage;
  std::optional<std::string> error = read_i64(*members[0], "usage.tokens_consumed", usage.tokens_consumed);
  // Each read runs only while there is no error yet, so the first bad field names the failure and
  // later ones cannot overwrite it.
  if (!error) error = read_f64(*members[1], "usage.cost_usd", usage.cost_usd);
  if (!error) error = read_f64(*members[2], "usage.remaining_usd", usage.remaining_usd);
  if (!error) error = read_f64(*members[3], "usage.budget_usd", usage.budget_usd);
  // An explicit null counts as absent. The value goes through a local so that usage.latency_ms is
  // set only after a successful read.
  if (!error && members[4] && !members[4]->is_null()) {
    int64_t latency = 0;
    error = read_i64(*members[4], "usage.latency_ms", latency);
    if (!error) usage.latency_ms = latency;
  }
  if (error) return std::unexpected(GatewayClientError::parse(*error));
  return usage;
}

}  // namespace

// ---- Errors and texts -------------------------------------------------------------------------

std::string GatewayClientError::display() const {
  switch (kind) {
    case Kind::Api: return fmt::format("gateway error [{}]: {}", code, message);
    case Kind::Network: return fmt::format("gateway network error: {}", message);
    case Kind::Parse: return fmt::format("gateway parse error: {}", message);
    case Kind::NotConfigured: return fmt::format("gateway not configured: {}", message);
  }
  // Reached only if kind holds a value outside the four cases.
  return message;
}

// Counts code points rather than bytes, so a multi-byte character is not cut in half. A text of
// exactly kQuotedBodyChars is returned whole; a longer one comes back three characters over that
// limit because of the dots.
std::string quote_body(std::string_view text) {
  if (core::utf8::count_code_points(text) <= kQuotedBodyChars) return std::string(text);
  return std::string(core::utf8::first_code_points(text, kQuotedBodyChars)) + "...";
}

// The gateway's own code and message are used only when both are present as strings inside an
// "error" object. Anything else falls through to a generic error: an HTML page with status 502
// gives the code HTTP_502 and a shortened quote of the page.
GatewayClientError failure_from_body(long status, std::string_view text) {
  if (auto parsed = core::strict_json::parse_without_duplicates(text); parsed && parsed->is_object()) {
    auto error = parsed->find("error");
    if (error != parsed->end() && error->is_object()) {
      auto code = error->find("code");
      auto message = error->find("message");
      if (code != error->end() && code->is_string() && message != error->end() && message->is_string()) {
        return GatewayClientError::api(code->get<std::string>(), message->get<std::string>());
      }
    }
  }
  return GatewayClientError::api(fmt::format("HTTP_{}", status), quote_body(text));
}

// Does not fail: a charset that iconv cannot open falls back to reading the bytes as UTF-8, with
// utf8_lossy dealing with what does not fit.
std::string decode_body(std::string_view bytes, std::string_view content_type) {
  std::string charset = charset_of(content_type);
  if (!charset.empty() && charset != "utf-8" && charset != "utf8") {
    if (auto converted = iconv_to_utf8(bytes, charset)) return core::utf8::utf8_lossy(*converted);
  }
  return core::utf8::utf8_lossy(bytes);
}

// Makes a random version 4 UUID in lower-case text. nullopt means that the random source failed,
// and the caller then gives up the request rather than send a weak id.
std::optional<std::string> new_turn_id() {
  std::array<unsigned char, 16> bytes;
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::nullopt;
  // The high four bits become the version, 4, so 0xAB turns into 0x4B. In byte 8 the top two bits
  // become the variant, 10, so 0xFF turns into 0xBF.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits: 32 digits and 4
    // hyphens, the 36 characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

// Accepts an object, or an array of result and usage in that order. Only usage is checked in
// depth; result is passed on whatever its type, and a result that is present but null counts as
// found.
GatewayResult<InvokeResponse> read_invoke_response(const nlohmann::ordered_json& value) {
  const nlohmann::ordered_json* result = nullptr;
  const nlohmann::ordered_json* usage = nullptr;
  if (value.is_array()) {
    if (value.size() != 2) {
      return std::unexpected(GatewayClientError::parse(
          fmt::format("invalid length {}, expected struct InvokeResponse with 2 elements", value.size())));
    }
    result = &value[0];
    usage = &value[1];
  } else if (value.is_object()) {
    if (auto found = value.find("result"); found != value.end()) result = &*found;
    if (auto found = value.find("usage"); found != value.end()) usage = &*found;
    if (!result) return std::unexpected(GatewayClientError::parse("missing field `result`"));
    if (!usage) return std::unexpected(GatewayClientError::parse("missing field `usage`"));
  } else {
    return std::unexpected(GatewayClientError::parse(invalid_type(value, "struct InvokeResponse")));
  }
  auto read = read_usage(*usage);
  if (!read) return std::unexpected(read.error());
  // Converting to plain json sorts the members of result. A caller that needs the gateway's member
  // order has to use invoke_raw_with_token.
  return InvokeResponse{nlohmann::json(*result), *read};
}

// The base URL is required, the token is not. A token that is not valid UTF-8 is treated as unset
// rather than as an error, so the config still loads and invoke reports the missing token later.
GatewayResult<GatewayClientConfig> GatewayClientConfig::from_env() {
  auto base_url = core::config::resolve_env(core::config::kGatewayUrlVar, std::nullopt);
  if (!base_url) return std::unexpected(GatewayClientError::not_configured("QUORVANE_GATEWAY_URL is not configured"));
  GatewayClientConfig config;
  config.base_url = std::move(*base_url);
  const char* token = std::getenv(std::string(kAuthTokenVar).c_str());
  if (token && core::text_file::is_valid_utf8(token)) config.static_auth_token = std::string(token);
  return config;
}

// ---- The shared HTTP client -------------------------------------------------------------------

// What every copy of a client shares: one connection cache (with DNS and TLS sessions), so calls
// from any thread reuse the gateway's connections.
struct GatewayClient::Pool {
  Pool() {
    curl_init_once();
    share = curl_share_init();
    if (!share) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock);
    // curl hands this address back to lock and unlock, so the Pool must stay where it is; that is
    // why copying is deleted.
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Pool() {
    // Runs before the members are destroyed, so the mutexes still exist if curl takes its locks
    // during the cleanup. Easy handles that use the share must be gone by then.
    if (share) curl_share_cleanup(share);
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->mutexes[static_cast<std::size_t>(data) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Pool*>(user)->mutexes[static_cast<std::size_t>(data) % kLocks].unlock();
  }

  // One mutex for each kind of data curl can lock, so work on the DNS cache does not wait for work
  // on TLS sessions.
  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  std::array<std::mutex, kLocks> mutexes;
  CURLSH* share = nullptr;
};

namespace {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// What the header callback learns of the answer's head.
struct HeadState {
  long status = 0;
  std::string status_text;  // "200 OK"
  std::string content_type;
  // Set at the blank line that ends a head with status 200 or above; the streaming call waits for
  // it before it reports the head.
  bool complete = false;
  bool logged = false;
  bool log_it = true;
};

// curl calls this once for each header line, including the status line and the closing blank line.
// Returning anything other than the full byte count would make curl abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* head = static_cast<HeadState*>(user);
  std::string_view line(data, size * count);
  std::string_view text = trim(line);
  if (line.starts_with("HTTP/")) {
    std::size_t space = text.find(' ');
    head->status_text = space == std::string_view::npos ? std::string() : std::string(trim(text.substr(space + 1)));
    // atol stops at the first non-digit, so "200 OK" gives 200. A status line without a space
    // gives 0, which is below 200 and so does not complete a head.
    head->status = std::atol(head->status_text.c_str());
    // A new status line starts a new head, so the content type of an interim answer must not carry
    // over to the final one.
    head->content_type.clear();
    head->complete = false;
  } else if (text.empty()) {
    // The end of a head; an interim (1xx) answer is followed by another.
    if (head->status >= 200) {
      head->complete = true;
      if (head->log_it && !head->logged) {
        head->logged = true;
        logging::debug("gateway response received", {{"status", head->status_text}});
      }
    }
  } else if (std::size_t colon = text.find(':'); colon != std::string_view::npos &&
                                                 lower(text.substr(0, colon)) == "content-type") {
    head->content_type = std::string(trim(text.substr(colon + 1)));
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// A POST of a JSON body with the bearer; the caller adds its limits and callbacks. Refuses a
// token that a header line cannot carry, since it would smuggle in headers of its own.
GatewayResult<std::pair<EasyHandle, HeaderList>> make_post(CURLSH* share, const std::string& url,
                                                           std::string_view token, const std::string& body) {
  std::string authorization = fmt::format("Authorization: Bearer {}", token);
  if (!header_safe(authorization)) return std::unexpected(GatewayClientError::network("invalid header value"));
  EasyHandle easy(curl_easy_init());
  if (!easy) return std::unexpected(GatewayClientError::network("could not create an HTTP request"));
  HeaderList headers;
  for (const char* line : {authorization.c_str(), "Content-Type: application/json", "Expect:"}) {
    // Appending to a non-empty list returns the same head pointer, so reset alone would free the
    // list it is about to own; releasing first avoids that. On failure the old list is still owned
    // by headers and is freed on return. "Expect:" with no value stops curl from sending Expect:
    // 100-continue and waiting for the reply.
    curl_slist* grown = curl_slist_append(headers.get(), line);
    if (!grown) return std::unexpected(GatewayClientError::network("could not build the request headers"));
    (void)headers.release();
    headers.reset(grown);
  }
  CURL* handle = easy.get();
  if (share) curl_easy_setopt(handle, CURLOPT_SHARE, share);
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  // Other schemes curl may support, such as file, are refused for this URL.
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its timeouts, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_POST, 1L);
  // The size must be set before COPYPOSTFIELDS: curl then copies exactly that many bytes instead
  // of measuring up to the first NUL. The copy lets the caller's body go away.
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(handle, CURLOPT_COPYPOSTFIELDS, body.c_str());
  // curl keeps only the pointer to this list, so the list must live as long as the transfer. That
  // is why it is returned together with the handle.
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  return std::pair{std::move(easy), std::move(headers)};
}

// curl fills the buffer only for some errors, so callers zero it beforehand and an empty one falls
// back to the generic text for the code.
std::string curl_text(CURLcode code, const char* buffer) {
  return buffer[0] != '\0' ? std::string(buffer) : std::string(curl_easy_strerror(code));
}

// ---- Streaming --------------------------------------------------------------------------------

class CurlStreamingCall final : public StreamingCall {
 public:
  CurlStreamingCall(std::shared_ptr<GatewayClient::Pool> pool, std::string url, std::string token, std::string body,
                    std::chrono::milliseconds connect_limit)
      : pool_(std::move(pool)) {
    auto post = make_post(pool_->share, url, token, body);
    if (!post) {
      // A constructor cannot return an error, so it is kept here and the first next() reports it
      // as a Failed step.
      failure_ = post.error().message;
      return;
    }
    easy_ = std::move(post->first);
    headers_ = std::move(post->second);
    head_.log_it = false;
    CURL* handle = easy_.get();
    // Limits only the connecting phase. The stream as a whole has no time limit; the deadline
    // passed to next() bounds each wait instead. Zero would select curl's default limit.
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_limit.count()));
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &head_);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &pending_);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text_);
    multi_ = curl_multi_init();
    if (!multi_ || curl_multi_add_handle(multi_, handle) != CURLM_OK) failure_ = "could not start an HTTP request";
  }

  ~CurlStreamingCall() override { close(); }

  // Drives the transfer on the calling thread and returns one step. The order of the checks is the
  // contract: cancellation comes before anything still buffered, the head before any data, and
  // received data before the final result, so bytes that arrived ahead of a broken connection are
  // still delivered. It reads multi_ without the mutex, so it must not run at the same time as
  // close().
  Step next(std::chrono::steady_clock::time_point deadline) override {
    if (failure_ && !failure_reported_) {
      failure_reported_ = true;
      return failed(*failure_);
    }
    while (true) {
      if (cancelled_) return Step::of(Step::Kind::Cancelled);
      if (!multi_) return Step::of(Step::Kind::End);
      if (head_.complete && !head_reported_) {
        head_reported_ = true;
        Step step = Step::of(Step::Kind::Head);
        step.status = head_.status;
        step.content_type = head_.content_type;
        return step;
      }
      if (!pending_.empty()) {
        Step step = Step::of(Step::Kind::Data);
        step.bytes = std::move(pending_);
        // A moved-from string has an unspecified value, so it is cleared explicitly; otherwise old
        // bytes could be delivered again.
        pending_.clear();
        return step;
      }
      if (done_) {
        if (*done_ != CURLE_OK) return failed(curl_text(*done_, error_text_));
        if (!head_reported_) {
          // An answer without a head of its own cannot be relayed.
          return failed("the answer had no status line");
        }
        return Step::of(Step::Kind::End);
      }
      // The header and body callbacks run inside this call, on this thread, which is why head_ and
      // pending_ need no lock.
      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg == CURLMSG_DONE) done_ = message->data.result;
      }
      // Goes back to report what has just arrived before looking at the deadline. Even a deadline
      // already past therefore gets one round of work before Idle.
      if (done_ || !pending_.empty() || (head_.complete && !head_reported_)) continue;
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return Step::of(Step::Kind::Idle);
      // The cast cuts off fractions, so 0.4 ms left would become 0 and the loop would spin until
      // the deadline; adding 1 makes it wait 1 ms. The result is capped because curl takes an int.
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
      curl_multi_poll(multi_, nullptr, 0, static_cast<int>(std::min<long long>(wait, INT_MAX)), nullptr);
    }
  }

  // May be called from another thread while next() is waiting. The flag is set before the wakeup,
  // and curl remembers a wakeup sent when nobody is polling, so a cancel that falls between the
  // check and the poll still ends the wait.
  void cancel() override {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    if (multi_) curl_multi_wakeup(multi_);
  }

  // Can be called more than once, as the destructor calls it again: multi_ is null after the first
  // time, and next() then returns End. The easy handle is taken out of the multi handle before
  // that is destroyed, and the header list is freed after the handle that points to it.
  void close() override {
    std::lock_guard lock(mutex_);
    if (multi_) {
      if (easy_) curl_multi_remove_handle(multi_, easy_.get());
      curl_multi_cleanup(multi_);
      multi_ = nullptr;
    }
    // An unfinished transfer's connection is closed here rather than kept for reuse.
    easy_.reset();
    headers_.reset();
  }

 private:
  static Step failed(std::string error) {
    Step step = Step::of(Step::Kind::Failed);
    step.error = std::move(error);
    return step;
  }

  // Declared first and so destroyed last: the share has to outlive the easy handle that uses it.
  std::shared_ptr<GatewayClient::Pool> pool_;
  EasyHandle easy_;
  HeaderList headers_;
  CURLM* multi_ = nullptr;
  std::mutex mutex_;  // multi_ between close() and cancel() from another thread
  std::atomic<bool> cancelled_{false};
  HeadState head_;
  bool head_reported_ = false;
  std::string pending_;
  std::optional<CURLcode> done_;
  std::optional<std::string> failure_;
  bool failure_reported_ = false;
  char error_text_[CURL_ERROR_SIZE] = {0};
};

}  // namespace

// ---- GatewayClient ----------------------------------------------------------------------------

GatewayClient::GatewayClient(GatewayClientConfig config, GatewayLimits limits)
    : config_(std::move(config)), limits_(limits), pool_(std::make_shared<Pool>()) {}

// Passes no turn id, so each call gets a fresh one.
GatewayResult<InvokeResponse> GatewayClient::invoke(std::string_view feature, const nlohmann::json& input,
                                                    const std::optional<nlohmann::json>& context) const {
  if (!config_.static_auth_token) return std::unexpected(GatewayClientError::not_configured(std::string(kNoStaticToken)));
  return invoke_with_token(feature, *config_.static_auth_token, input, context, std::nullopt);
}

GatewayResult<InvokeResponse> GatewayClient::invoke_with_token(std::string_view feature, std::string_view token,
                                                               const nlohmann::json& input,
                                                               const std::optional<nlohmann::json>& context,
                                                               const std::optional<std::string>& turn_id) const {
  auto raw = invoke_raw_with_token(feature, token, input, context, turn_id);
  if (!raw) return std::unexpected(raw.error());
  return read_invoke_response(*raw);
}

// Returns the parsed answer without checking its shape and with its members in the order received.
// A turn id from the caller is sent unchanged.
GatewayResult<nlohmann::ordered_json> GatewayClient::invoke_raw_with_token(
    std::string_view feature, std::string_view token, const nlohmann::json& input,
    const std::optional<nlohmann::json>& context, const std::optional<std::string>& turn_id) const {
  const std::string url = config_.base_url + "/v1/invoke";
  std::optional<std::string> id = turn_id ? turn_id : new_turn_id();
  if (!id) return std::unexpected(GatewayClientError::network("operating system random source unavailable"));
  const std::string body = invoke_body(feature, *id, input, context);

  logging::debug("gateway request sent", {{"method", "POST"}});
  auto post = make_post(pool_->share, url, token, body);
  if (!post) {
    logging::error("gateway error", {{"error", post.error().message}});
    return std::unexpected(post.error());
  }
  CURL* handle = post->first.get();
  HeadState head;
  std::string bytes;
  char error_text[CURL_ERROR_SIZE] = {0};
  // Covers the whole request, connecting included. To curl, zero means no limit.
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.request.count()));
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &head);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &bytes);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
  CURLcode code = curl_easy_perform(handle);
  // Only transport failures, timeouts among them, end here. An HTTP error status is still CURLE_OK
  // to curl and is handled below by its number.
  if (code != CURLE_OK) {
    std::string text = curl_text(code, error_text);
    logging::error("gateway error", {{"error", text}});
    return std::unexpected(GatewayClientError::network(std::move(text)));
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  std::string text = decode_body(bytes, head.content_type);

  // Redirects are not followed, so a 3xx answer takes the error path as well. A 2xx answer with an
  // empty body is a parse error, since empty text is not JSON.
  if (status >= 200 && status <= 299) {
    try {
      return nlohmann::ordered_json::parse(text);
    } catch (const nlohmann::json::exception& ex) {
      // The reader's description quotes no more of the body than an error text may.
      return std::unexpected(GatewayClientError::parse(quote_body(ex.what())));
    }
  }
  GatewayClientError error = failure_from_body(status, text);
  logging::error("gateway error", {{"error", error.message}});
  return std::unexpected(std::move(error));
}

std::unique_ptr<StreamingCall> GatewayClient::post_streaming(std::string url, std::string_view token,
                                                             std::string body) const {
  // The call gets its own reference to the pool, so a stream may outlive the client that started
  // it.
  return std::make_unique<CurlStreamingCall>(pool_, std::move(url), std::string(token), std::move(body),
                                             limits_.stream_connect);
}

}  // namespace quorvane::gateway
