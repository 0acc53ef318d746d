#include "api/handlers/shell_bridge.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "api/extract.h"
#include "api/handlers/page_session.h"
#include "api/middleware/local_token.h"
#include "core/ascii.h"
#include "core/text_file.h"
#include "shell/app_config.h"

namespace quorvane::api::handlers::shell_bridge {

namespace {

namespace fs = std::filesystem;

Response failure(int status, std::string_view text) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["error"] = text;
  return Response::json(status, body);
}

Response answer(const desktop::CommandResult& result) {
  if (!result) {
    // What this machine lacks is not a fault of the request: an error status would read as one
    // (the browser logs it as a failed request).
    if (desktop::names_missing_facility(result.error())) {
      nlohmann::ordered_json body = nlohmann::ordered_json::object();
      body["available"] = false;
      body["reason"] = result.error();
      return Response::json(200, body);
    }
    return failure(400, result.error());
  }
  return Response::json(200, *result);
}

std::string line(const nlohmann::ordered_json& message) {
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Lines handed from a command running on a thread of its own to the answer's stream.
class LineQueue : public BodyStream {
 public:
  void push(std::string text) {
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(text));
    }
    ready_.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }
  // Waits until a line is there or the command has ended: the first line, without taking it,
  // or none.
  std::optional<std::string> peek_first() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !lines_.empty() || closed_; });
    if (lines_.empty()) return std::nullopt;
    return lines_.front();
  }

  std::optional<std::string> next() override {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !lines_.empty() || closed_ || cancelled_; });
    if (lines_.empty()) return std::nullopt;
    std::string text = std::move(lines_.front());
    lines_.pop_front();
    return text;
  }
  void cancel() override {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> lines_;
  bool closed_ = false;
  bool cancelled_ = false;
};

// "install_update": the progress messages as lines while the command runs. The command keeps
// running when the page goes away; its messages are then dropped.
Response invoke_with_channel(std::shared_ptr<const desktop::CommandContext> context, std::string command,
                             nlohmann::json args) {
  auto queue = std::make_shared<LineQueue>();
  std::thread([context, command, args = std::move(args), queue] {
    auto result = desktop::dispatch(*context, command, args,
                                    [&queue](const nlohmann::ordered_json& message) { queue->push(line(message)); });
    if (!result) {
      nlohmann::ordered_json last = nlohmann::ordered_json::object();
      last["error"] = result.error();
      queue->push(line(last));
    }
    queue->close();
  }).detach();

  auto first = queue->peek_first();
  if (!first) return Response::json(200, nlohmann::ordered_json(nullptr));
  // A failure before any progress is answered like any other command's failure.
  auto parsed = nlohmann::ordered_json::parse(*first, nullptr, false);
  if (parsed.is_object() && parsed.contains("error") && !parsed.contains("event")) {
    return failure(400, parsed["error"].get<std::string>());
  }
  return Response::streamed(200, "application/x-ndjson", queue);
}

Response invoke(const std::shared_ptr<const desktop::CommandContext>& context, Request& request) {
  const std::string command(request.param("command"));
  if (!desktop::find_command(command)) {
    return failure(404, fmt::format("Command {} not found", command));
  }
  // A page session lasts one run; handing it the token would make it outlast the run.
  if (command == "get_local_api_token" && request.extension<middleware::local_token::PageSessionAdmitted>()) {
    return failure(403, "the local token is handed only to callers that send it");
  }
  nlohmann::json args = nlohmann::json::object();
  if (!request.body.empty()) {
    auto parsed = extract::parse_strict(request.body);
    if (!parsed) return failure(parsed.error().status, parsed.error().reason);
    args = std::move(*parsed);
  }
  if (command == "install_update") return invoke_with_channel(context, command, std::move(args));
  return answer(desktop::dispatch(*context, command, args));
}

// ---- Events ------------------------------------------------------------------------------------

class EventStream : public BodyStream {
 public:
  EventStream(std::shared_ptr<shell::EventBus> bus, std::chrono::milliseconds keep_alive)
      : bus_(std::move(bus)), keep_alive_(keep_alive) {
    auto subscription = bus_->subscribe_with_replay([this](const shell::Event& event) { add(event); });
    id_ = subscription.id;
    // Replayed events are older than any delivered one; ordering by sequence keeps them first.
    for (const auto& event : subscription.replay) add(event);
  }
  ~EventStream() override { bus_->unsubscribe(id_); }

  std::optional<std::string> next() override {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, keep_alive_, [this] { return !pending_.empty() || cancelled_; })) {
      return std::string(": keep-alive\n\n");
    }
    if (cancelled_) return std::nullopt;
    auto first = pending_.begin();
    std::string frame = std::move(first->second);
    pending_.erase(first);
    return frame;
  }
  void cancel() override {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    ready_.notify_all();
  }

 private:
  void add(const shell::Event& event) {
    // The payload is already compact JSON text; the frame embeds it as it is.
    std::string frame = "data: {\"event\":" + nlohmann::json(event.name).dump() + ",\"payload\":" +
                        (event.payload.empty() ? std::string("null") : event.payload) + "}\n\n";
    {
      std::lock_guard lock(mutex_);
      pending_.emplace(event.seq, std::move(frame));
    }
    ready_.notify_all();
  }

  std::shared_ptr<shell::EventBus> bus_;
  std::chrono::milliseconds keep_alive_;
  shell::EventBus::SubscriptionId id_ = 0;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::map<uint64_t, std::string> pending_;
  bool cancelled_ = false;
};

Response events(const std::shared_ptr<shell::EventBus>& bus, std::chrono::milliseconds keep_alive) {
  return Response::streamed(200, "text/event-stream", std::make_shared<EventStream>(bus, keep_alive));
}

// ---- The page ----------------------------------------------------------------------------------

std::string_view content_type(const fs::path& file) {
  static const std::map<std::string, std::string_view> kTypes = {
      {".html", "text/html; charset=utf-8"},  {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},          {".map", "application/json"},
      {".svg", "image/svg+xml"},              {".png", "image/png"},
      {".ico", "image/x-icon"},               {".jpg", "image/jpeg"},
      {".webp", "image/webp"},                {".woff", "font/woff"},
      {".woff2", "font/woff2"},               {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},          {".txt", "text/plain; charset=utf-8"},
  };
  auto it = kTypes.find(file.extension().string());
  return it == kTypes.end() ? std::string_view("application/octet-stream") : it->second;
}

// The file below `root` that the relative path names, when it stays inside the folder (links
// resolved) and is a regular file.
std::optional<fs::path> locate(const fs::path& root, std::string_view relative) {
  if (relative.empty()) return std::nullopt;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    std::string_view segment = relative.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (segment.empty() || segment == "." || segment == ".." || segment.find('\\') != std::string_view::npos ||
        segment.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::error_code ec;
  const fs::path base = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  const fs::path file = fs::canonical(base / fs::path(std::string(relative)), ec);
  if (ec) return std::nullopt;
  auto [base_end, file_it] = std::mismatch(base.begin(), base.end(), file.begin(), file.end());
  if (base_end != base.end()) return std::nullopt;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  return file;
}

// ---- Encodings and caching ---------------------------------------------------------------------
// The build stores a compressed copy beside each file worth compressing ("x.js.br", "x.js.gz").
// A request gets the best copy its Accept-Encoding admits, else the file itself.

struct StoredEncoding {
  std::string_view token;
  std::string_view suffix;
};
constexpr StoredEncoding kStoredEncodings[] = {{"br", ".br"}, {"gzip", ".gz"}};

std::string_view trim(std::string_view text) { return core::ascii::trim(text, core::ascii::kHeaderSpace); }

bool same_token(std::string_view a, std::string_view b) { return core::ascii::iequals(a, b); }

// Calls `each` with every comma-separated element of a header, trimmed, empty ones skipped.
template <typename F>
void for_each_element(std::string_view header, F each) {
  while (!header.empty()) {
    std::size_t comma = header.find(',');
    std::string_view element = trim(header.substr(0, comma));
    if (!element.empty()) each(element);
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
}

// Whether Accept-Encoding admits `coding`: named with a q-value above 0, or not named and "*"
// admitted. A q-value that does not read as a number counts as 0.
bool accepts(std::string_view header, std::string_view coding) {
  std::optional<bool> named;
  std::optional<bool> star;
  for_each_element(header, [&](std::string_view element) {
    std::string_view name = trim(element.substr(0, element.find(';')));
    bool admitted = true;
    if (auto semicolon = element.find(';'); semicolon != std::string_view::npos) {
      std::string_view parameter = trim(element.substr(semicolon + 1));
      if (parameter.size() >= 2 && (parameter[0] == 'q' || parameter[0] == 'Q') && parameter[1] == '=') {
        std::string_view value = trim(parameter.substr(2));
        // "0", "0.", "0.0", "0.00", "0.000" refuse; anything else that starts with a digit admits.
        admitted = !value.empty() && std::isdigit(static_cast<unsigned char>(value[0])) &&
                   value.find_first_not_of("0.") != std::string_view::npos;
      }
    }
    if (same_token(name, coding)) named = admitted;
    else if (name == "*") star = admitted;
  });
  return named.value_or(star.value_or(false));
}

// Hashed asset names ("index-AbCd1234.js", as the build names them) never change content, so
// browsers may keep them for a year without asking again.
bool hashed_name(const fs::path& file) {
  const std::string stem = file.stem().string();
  if (stem.size() < 10 || stem[stem.size() - 9] != '-') return false;
  return std::all_of(stem.end() - 8, stem.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
}

// A validator of the bytes served: their size and modification time, and the encoding. The
// build replaces files rather than editing them, so a new build gives new validators.
std::optional<std::string> entity_tag(const fs::path& file, std::string_view encoding) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return std::nullopt;
  const auto nanoseconds = static_cast<unsigned long long>(info.st_mtim.tv_sec) * 1'000'000'000ULL +
                           static_cast<unsigned long long>(info.st_mtim.tv_nsec);
  return fmt::format("\"{:x}-{:x}{}{}\"", static_cast<unsigned long long>(info.st_size), nanoseconds,
                     encoding.empty() ? "" : "-", encoding);
}

// If-None-Match holds the tag (weak comparison: a "W/" prefix is ignored) or "*".
bool tag_matches(std::string_view header, std::string_view tag) {
  bool matched = false;
  for_each_element(header, [&](std::string_view element) {
    if (element.starts_with("W/")) element.remove_prefix(2);
    matched = matched || element == "*" || element == tag;
  });
  return matched;
}

// The whole file, or none: a read that fails part way must not serve the part as the file.
std::optional<std::string> read_whole(const fs::path& file) {
  auto bytes = core::text_file::read_if_exists(file);
  if (!bytes || !*bytes) return std::nullopt;
  return std::move(**bytes);
}

// The bytes of a file as answers share them: while any answer still sends a file (however
// slowly its client reads), the next request for it gets the same bytes rather than a copy of
// its own, so a thousand clients fetching the largest asset hold it once. Nothing is kept once
// no answer holds it. A file replaced meanwhile (another size or time) is read again.
class SharedFiles {
 public:
  std::shared_ptr<const std::string> bytes(const fs::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return nullptr;
    const std::string key = file.string();
    {
      std::lock_guard lock(mutex_);
      if (auto it = entries_.find(key); it != entries_.end()) {
        if (same(it->second, info)) {
          if (auto held = it->second.bytes.lock()) return held;
        }
      }
    }
    auto read = read_whole(file);
    if (!read) return nullptr;
    auto held = std::make_shared<const std::string>(std::move(*read));
    std::lock_guard lock(mutex_);
    // Entries whose bytes are gone are dropped as others come, so the table stays as small as
    // the set of files being sent.
    std::erase_if(entries_, [](const auto& entry) { return entry.second.bytes.expired(); });
    entries_[key] = Entry{info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec, held};
    return held;
  }

 private:
  struct Entry {
    off_t size = 0;
    time_t seconds = 0;
    long nanoseconds = 0;
    std::weak_ptr<const std::string> bytes;
  };
  static bool same(const Entry& entry, const struct stat& info) {
    return entry.size == info.st_size && entry.seconds == info.st_mtim.tv_sec &&
           entry.nanoseconds == info.st_mtim.tv_nsec;
  }

  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

SharedFiles& shared_files() {
  static SharedFiles files;
  return files;
}

bool not_older(const fs::path& copy, const fs::path& original) {
  std::error_code a;
  std::error_code b;
  auto copy_time = fs::last_write_time(copy, a);
  auto original_time = fs::last_write_time(original, b);
  return !a && !b && copy_time >= original_time;
}

Response serve_file(const fs::path& root, std::string_view relative, const Request& request) {
  auto file = locate(root, relative);
  if (!file) return Response::empty(404);

  // The compressed copy the client admits, when the build stored one no older than the file.
  fs::path served = *file;
  std::string_view encoding;
  bool has_copies = false;
  const std::string_view accept_encoding = request.headers.get("Accept-Encoding").value_or("");
  for (const auto& stored : kStoredEncodings) {
    auto copy = locate(root, std::string(relative) + std::string(stored.suffix));
    if (!copy || !not_older(*copy, *file)) continue;
    has_copies = true;
    if (encoding.empty() && accepts(accept_encoding, stored.token)) {
      served = *copy;
      encoding = stored.token;
    }
  }

  Response response;
  response.status = 200;
  response.headers.set("Content-Type", std::string(content_type(*file)));
  response.headers.set("X-Content-Type-Options", "nosniff");
  if (has_copies) response.headers.set("Vary", "Accept-Encoding");
  if (!encoding.empty()) response.headers.set("Content-Encoding", std::string(encoding));
  const bool html = file->extension() == ".html";
  if (html) {
    // A meta element cannot forbid framing; the header does, for every other origin.
    response.headers.set("Content-Security-Policy",
                         shell::content_security_policy(shell::app_config()) + "; frame-ancestors 'none'");
  }
  // The page is never stored: its address serves it for one run only, and what a browser kept
  // from an address outlives the program that answered there. Hashed assets are kept for a day
  // by this browser alone (a reload within a run fetches only the page); other files are asked
  // again each time, cheaply, through their validator.
  const bool immutable = !html && hashed_name(*file);
  response.headers.set("Cache-Control", html ? "no-store" : immutable ? "private, max-age=86400, immutable" : "no-cache");
  auto tag = entity_tag(served, encoding);
  if (tag) {
    response.headers.set("ETag", *tag);
    if (auto condition = request.headers.get("If-None-Match"); condition && tag_matches(*condition, *tag)) {
      response.status = 304;
      return response;
    }
  }
  auto bytes = shared_files().bytes(served);
  if (!bytes) return Response::empty(404);
  response.shared_body = std::move(bytes);
  return response;
}

router::Route route(std::string method, std::string path, std::string name, Handler handler) {
  return router::Route{std::move(method), std::move(path), std::move(name), std::move(handler)};
}

}  // namespace

std::vector<router::Family> families(BridgeOptions options) {
  std::vector<router::Family> out;

  router::Family bridge{"shell", "/__shell", middleware::local_token::require_local_token, {}};
  if (options.commands) {
    auto context = options.commands;
    bridge.routes.push_back(route("POST", "/invoke/:command", "shell_bridge::invoke",
                                  [context](const app::StateHandle&, Request& request) { return invoke(context, request); }));
  }
  if (options.events) {
    auto bus = options.events;
    auto keep_alive = options.keep_alive;
    bridge.routes.push_back(route("GET", "/events", "shell_bridge::events",
                                  [bus, keep_alive](const app::StateHandle&, Request&) { return events(bus, keep_alive); }));
  }
  if (!bridge.routes.empty()) out.push_back(std::move(bridge));

  // Open to any caller: how the page opens its session without sending the token.
  out.push_back(router::Family{
      "page-session",
      "/__shell",
      {},
      {route("POST", "/session/challenge", "page_session::challenge", page_session::challenge),
       route("POST", "/session", "page_session::open", page_session::open)}});

  if (options.ui_dist) {
    fs::path root = *options.ui_dist;
    auto page = [root](const app::StateHandle&, Request& request) { return serve_file(root, "index.html", request); };
    out.push_back(router::Family{
        "page",
        "",
        {},
        {route("GET", "/", "shell_bridge::page", page), route("GET", "/index.html", "shell_bridge::page", page),
         route("GET", "/assets/*file", "shell_bridge::asset", [root](const app::StateHandle&, Request& request) {
           return serve_file(root / "assets", request.param("file"), request);
         })}});
  }
  return out;
}

std::string launch_url(const std::string& host, uint16_t port, const std::string& local_token) {
  return fmt::format("http://{}:{}/#token={}", host, port, local_token);
}

}  // namespace quorvane::api::handlers::shell_bridge
