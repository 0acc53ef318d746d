/*
 * Builds, reads, writes and removes the JSON manifest that names the running process, its API
 * port, the gateway URL and the projects with their tokens. Writing goes from a Manifest through
 * to_text to an atomic replace of the file; reading goes through parse, which returns the first
 * problem it meets as a message and never a half-filled Manifest. sync_from_state joins the two:
 * it reads the old file for the values to carry over, takes the projects from the databases and
 * writes the result. remove_manifest deletes the file after checking that the pid in it is this
 * process's own. The text forms written here must stay readable by the parsers here, since both of
 * those functions depend on reading back an earlier write.
 */
#include "manifest/manifest.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/state.h"
#include "core/atomic_write.h"
#include "core/config.h"
#include "logging/log.h"
#include "manifest/projects.h"
#include "core/home_dir.h"
#include "core/strict_json.h"

namespace quorvane::manifest {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

std::string os_error(int error) { return std::generic_category().message(error); }

// ---- RFC 3339 -------------------------------------------------------------------------------

bool read_digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  // The bounds check comes first, so a caller may ask for digits past the end of the text and
  // simply gets false. On failure `value` may be untouched or hold a partial number, so it must
  // not be used then.
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// ---- Reading --------------------------------------------------------------------------------

const nlohmann::json* member(const nlohmann::json& object, std::string_view name) {
  // The pointer refers into `object`, so it is good only while the parsed document lives.
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// Reads a non-negative integer and checks that it fits T before narrowing. With T as uint16_t,
// 65535 passes, 70000 gives "out of range", and -1 or 80.0 gives "invalid type".
template <typename T>
std::expected<T, std::string> unsigned_member(const nlohmann::json& object, std::string_view name) {
  const nlohmann::json* value = member(object, name);
  if (!value) return std::unexpected(fmt::format("missing field `{}`", name));
  // The second half admits a value that the library stores as signed but that is not negative; the
  // get<uint64_t> below is then lossless.
  if (!value->is_number_unsigned() && !(value->is_number_integer() && value->get<int64_t>() >= 0)) {
    return std::unexpected(fmt::format("invalid type for `{}`: expected an unsigned integer", name));
  }
  uint64_t number = value->get<uint64_t>();
  if (number > std::numeric_limits<T>::max()) return std::unexpected(fmt::format("`{}` out of range", name));
  return static_cast<T>(number);
}

std::expected<std::string, std::string> string_member(const nlohmann::json& object, std::string_view name) {
  const nlohmann::json* value = member(object, name);
  if (!value) return std::unexpected(fmt::format("missing field `{}`", name));
  if (!value->is_string()) return std::unexpected(fmt::format("invalid type for `{}`: expected a string", name));
  return value->get<std::string>();
}

// Absent and null both read as none.
std::expected<std::optional<std::string>, std::string> optional_string_member(const nlohmann::json& object,
                                                                             std::string_view name) {
  const nlohmann::json* value = member(object, name);
  if (!value || value->is_null()) return std::optional<std::string>{};
  if (!value->is_string()) return std::unexpected(fmt::format("invalid type for `{}`: expected a string", name));
  return std::optional<std::string>(value->get<std::string>());
}

// Like member(), hands back a pointer into the document, not a copy.
std::expected<const nlohmann::json*, std::string> object_member(const nlohmann::json& object, std::string_view name) {
  const nlohmann::json* value = member(object, name);
  if (!value) return std::unexpected(fmt::format("missing field `{}`", name));
  if (!value->is_object()) return std::unexpected(fmt::format("invalid type for `{}`: expected an object", name));
  return value;
}

// Checks the members one after another and returns at the first failure, so an error names a
// single problem. Members it does not look up are ignored.
std::expected<ManifestProject, std::string> read_project(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(std::string("invalid type for a project: expected an object"));
  ManifestProject project;
  auto id = string_member(value, "id");
  if (!id) return std::unexpected(id.error());
  auto token = string_member(value, "token");
  if (!token) return std::unexpected(token.error());
  auto workspace = optional_string_member(value, "workspace_id");
  if (!workspace) return std::unexpected(workspace.error());
  auto hint = optional_string_member(value, "adapter_hint");
  if (!hint) return std::unexpected(hint.error());
  project.id = std::move(*id);
  project.token = std::move(*token);
  project.workspace_id = std::move(*workspace);
  // An absent or null hint stays none, but a text that adapter_hint_from_text does not know is an
  // error. As parse() gives up on the first bad project, one unknown hint makes the whole manifest
  // unreadable.
  if (*hint) {
    project.adapter_hint = adapter_hint_from_text(**hint);
    if (!project.adapter_hint) return std::unexpected(std::string("unknown variant for `adapter_hint`"));
  }
  return project;
}

// ---- Writing --------------------------------------------------------------------------------

ordered_json project_json(const ManifestProject& project) {
  ordered_json out = ordered_json::object();
  out["id"] = project.id;
  out["token"] = project.token;
  // An empty optional is written as an explicit null, so the key is present in every project;
  // optional_string_member reads that null back as none.
  out["workspace_id"] = project.workspace_id ? ordered_json(*project.workspace_id) : ordered_json(nullptr);
  out["adapter_hint"] =
      project.adapter_hint ? ordered_json(std::string(adapter_hint_text(*project.adapter_hint))) : ordered_json(nullptr);
  return out;
}

}  // namespace

// These texts are the stored form of the hint. A new hint needs its text here and in
// adapter_hint_from_text, or it will not survive a write and a read.
std::string_view adapter_hint_text(AdapterHint hint) {
  switch (hint) {
    case AdapterHint::ClaudeCode: return "claude-code";
    case AdapterHint::Cursor: return "cursor";
    case AdapterHint::Codex: return "codex";
    case AdapterHint::GenericMcp: return "generic-mcp";
  }
  // Reached when the value matches no case above, such as an integer cast to the enum; it is then
  // written as the generic hint.
  return "generic-mcp";
}

// The match is exact and case-sensitive: "Cursor" gives none.
std::optional<AdapterHint> adapter_hint_from_text(std::string_view text) {
  if (text == "claude-code") return AdapterHint::ClaudeCode;
  if (text == "cursor") return AdapterHint::Cursor;
  if (text == "codex") return AdapterHint::Codex;
  if (text == "generic-mcp") return AdapterHint::GenericMcp;
  return std::nullopt;
}

ManifestError ManifestError::io(fs::path path, std::string os_error) {
  return ManifestError(Kind::Io, std::move(path), std::move(os_error));
}
ManifestError ManifestError::serialize(std::string message) { return ManifestError(Kind::Serialize, {}, std::move(message)); }
ManifestError ManifestError::home_unresolvable() { return ManifestError(Kind::HomeUnresolvable, {}, {}); }
// The detail slot carries the database's name here, which display() appends after the colon.
ManifestError ManifestError::db_lock_poisoned(std::string database) {
  return ManifestError(Kind::DbLockPoisoned, {}, std::move(database));
}

std::string ManifestError::display() const {
  switch (kind_) {
    case Kind::Io: return fmt::format("io error at {}: {}", core::atomic_write::quoted_path(path_), detail_);
    case Kind::Serialize: return fmt::format("serialize error: {}", detail_);
    case Kind::HomeUnresolvable: return "home directory unresolvable";
    case Kind::DbLockPoisoned: return fmt::format("db lock poisoned: {}", detail_);
  }
  return detail_;
}

// None when the home folder cannot be determined; sync_from_state turns that into the
// home_unresolvable error.
std::optional<fs::path> default_manifest_path() {
  auto dir = core::home_dir::home_quorvane_path();
  if (!dir) return std::nullopt;
  return *dir / kManifestFileName;
}

std::string format_started_at(std::chrono::sys_seconds time) {
  using namespace std::chrono;
  // Splits the time into whole days and the rest of the day: 86461 seconds give day 1 and 61
  // seconds, so 1970-01-02T00:01:01Z. floor rounds towards the past, which keeps the clock part
  // non-negative for times before 1970 too.
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss<seconds> clock{time - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
}

std::optional<std::chrono::sys_seconds> parse_started_at(std::string_view text) {
  using namespace std::chrono;
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM); 'T' and 'Z' in either case, or a blank for 'T'.
  int y, mo, d, h, mi, s;
  // The order matters: the size test stands before the first direct index, and 20 characters is
  // the shortest valid form (19 up to the seconds, then 'Z'). The numbers are uninitialised until
  // their read_digits succeeds, and the || chain leaves before a failed one is used.
  if (!read_digits(text, 0, 4, y) || text.size() < 20 || text[4] != '-' || !read_digits(text, 5, 2, mo) ||
      text[7] != '-' || !read_digits(text, 8, 2, d) || (text[10] != 'T' && text[10] != 't' && text[10] != ' ') ||
      !read_digits(text, 11, 2, h) || text[13] != ':' || !read_digits(text, 14, 2, mi) || text[16] != ':' ||
      !read_digits(text, 17, 2, s)) {
    return std::nullopt;
  }
  // Index 19 is the first character after the seconds. A fraction is checked for form and then
  // dropped, so "05.999" counts as 5 seconds.
  std::size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    ++at;
    std::size_t digits_start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == digits_start) return std::nullopt;
  }
  // The zone is mandatory: a time that ends after its seconds or fraction is refused, not taken as
  // local or UTC.
  if (at >= text.size()) return std::nullopt;
  int offset_minutes = 0;
  if (text[at] == 'Z' || text[at] == 'z') {
    // Nothing may follow the zone, not even a blank.
    if (at + 1 != text.size()) return std::nullopt;
  } else if (text[at] == '+' || text[at] == '-') {
    int oh, om;
    // An offset is exactly six characters and must end the text. That length test also makes the
    // index at + 3 valid.
    if (at + 6 != text.size() || !read_digits(text, at + 1, 2, oh) || text[at + 3] != ':' ||
        !read_digits(text, at + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The sign covers hours and minutes together: "-05:30" gives -330.
    offset_minutes = (oh * 60 + om) * (text[at] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // Building the date does not validate it; ok() below refuses a month 13 or 2023-02-29 before the
  // conversion to days.
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // A leap second (60) is accepted and lands on the next second.
  if (!date.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  sys_seconds local = sys_days{date} + hours{h} + minutes{mi} + seconds{s};
  // The offset says how far the local clock is ahead of UTC, so it is subtracted: 12:00:00+02:00
  // becomes 10:00:00Z.
  return local - minutes{offset_minutes};
}

// Uses ordered_json so that keys appear in the order they are added here rather than sorted.
// dump() throws when a string is not valid UTF-8; write_manifest catches that, and any other
// caller must be ready for it.
std::string to_text(const Manifest& manifest) {
  ordered_json app = ordered_json::object();
  app["pid"] = manifest.app.pid;
  app["port"] = manifest.app.port;
  app["started_at"] = format_started_at(manifest.app.started_at);
  ordered_json projects = ordered_json::array();
  for (const auto& project : manifest.projects) projects.push_back(project_json(project));
  ordered_json out = ordered_json::object();
  out["schema_version"] = manifest.schema_version;
  out["app"] = std::move(app);
  out["gateway"] = ordered_json{{"url", manifest.gateway.url}};
  out["projects"] = std::move(projects);
  return out.dump(2);
}

// Unknown keys are ignored, but a missing or mistyped one that is looked up fails the whole parse.
// The member pointers refer into `document`, which lives until the function returns.
std::expected<Manifest, std::string> parse(std::string_view text) {
  auto document = core::strict_json::parse_without_duplicates(text);
  if (!document) return std::unexpected(document.error());
  if (!document->is_object()) return std::unexpected(std::string("invalid type: expected an object"));
  Manifest manifest;
  auto version = unsigned_member<uint32_t>(*document, "schema_version");
  if (!version) return std::unexpected(version.error());
  manifest.schema_version = *version;

  auto app = object_member(*document, "app");
  if (!app) return std::unexpected(app.error());
  auto pid = unsigned_member<uint32_t>(**app, "pid");
  if (!pid) return std::unexpected(pid.error());
  auto port = unsigned_member<uint16_t>(**app, "port");
  if (!port) return std::unexpected(port.error());
  auto started = string_member(**app, "started_at");
  if (!started) return std::unexpected(started.error());
  auto started_at = parse_started_at(*started);
  if (!started_at) return std::unexpected(std::string("invalid `started_at`: expected an RFC 3339 date-time"));
  // Assigned once the three values have passed their checks; the port was already limited to 16
  // bits by unsigned_member.
  manifest.app = ManifestApp{*pid, *port, *started_at};

  auto gateway = object_member(*document, "gateway");
  if (!gateway) return std::unexpected(gateway.error());
  auto url = string_member(**gateway, "url");
  if (!url) return std::unexpected(url.error());
  manifest.gateway.url = std::move(*url);

  const nlohmann::json* projects = member(*document, "projects");
  if (!projects) return std::unexpected(std::string("missing field `projects`"));
  if (!projects->is_array()) return std::unexpected(std::string("invalid type for `projects`: expected an array"));
  for (const auto& value : *projects) {
    auto project = read_project(value);
    if (!project) return std::unexpected(project.error());
    manifest.projects.push_back(std::move(*project));
  }
  return manifest;
}

// Falls back to the built-in URL when resolve_env yields no value, so callers need no error path.
std::string resolved_gateway_url() {
  auto url = core::config::resolve_env(core::config::kGatewayUrlVar, core::config::kDefaultGatewayUrl);
  return url ? std::move(*url) : std::string(core::config::kDefaultGatewayUrl);
}

// A manifest for this process with an empty project list. The start time is cut to whole seconds,
// the precision that format_started_at writes.
Manifest first_manifest(uint16_t api_port) {
  Manifest manifest;
  manifest.app.pid = static_cast<uint32_t>(::getpid());
  manifest.app.port = api_port;
  manifest.app.started_at = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  manifest.gateway.url = resolved_gateway_url();
  return manifest;
}

ManifestStatus write_manifest(const fs::path& path, const Manifest& manifest) {
  const fs::path parent = path.parent_path();
  // A bare file name such as "manifest.json" has an empty parent and is refused before anything is
  // touched.
  if (parent.empty()) return std::unexpected(ManifestError::io(path, "no parent"));
  // The home `.quorvane` folder is made private whoever created it first.
  if (auto prepared = core::home_dir::prepare_parent_dir(path); !prepared) {
    return std::unexpected(ManifestError::io(parent, prepared.error().message()));
  }

  std::string text;
  // The text is complete before the target is written, so a serialisation failure leaves an
  // existing manifest as it was.
  try {
    text = to_text(manifest);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(ManifestError::serialize(error.what()));
  }

  // Written beside the target and renamed over it, 0600 (the file holds tokens). No flush to
  // stable storage: the file lives only as long as the process, which rewrites it at every start.
  if (auto written = core::atomic_write::atomic_write(path, text); !written) {
    return std::unexpected(ManifestError::io(written.error().path, written.error().detail));
  }
  return {};
}

namespace {

// The whole file, or none when it cannot be read.
std::optional<std::string> read_text(const fs::path& path) {
  // The "e" flag sets close-on-exec, so a child process started meanwhile does not inherit the
  // descriptor.
  std::FILE* file = std::fopen(path.c_str(), "rbe");
  if (!file) return std::nullopt;
  std::string text;
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0) text.append(buffer, got);
  // fread returns 0 both at the end and on an error; ferror tells them apart and must be asked
  // before the file is closed. A partly read file is reported as none, never as shorter text.
  bool read_ok = !std::ferror(file);
  std::fclose(file);
  if (!read_ok) return std::nullopt;
  return text;
}

}  // namespace

// Best effort: failures are logged and not returned, so a caller at exit need not handle them.
void remove_manifest(const fs::path& path) {
  auto text = read_text(path);
  if (!text) {
    if (errno != ENOENT) {
      logging::debug("manifest removal failed (non-fatal)", {{"path", path.string()}, {"error", os_error(errno)}});
    }
    return;
  }
  // Another instance (started on other data, or after this one) may have written the file
  // since: it stays with whoever it names, so agents keep finding that instance.
  auto parsed = parse(*text);
  const uint32_t own_pid = static_cast<uint32_t>(::getpid());
  // A file that does not parse is kept as well, because its owner cannot be established.
  if (!parsed || parsed->app.pid != own_pid) {
    logging::info("manifest left in place: it names another process", {{"path", path.string()}});
    return;
  }
  if (::unlink(path.c_str()) == 0) {
    logging::info("manifest removed", {{"path", path.string()}});
    return;
  }
  // The file vanished between the read and the unlink, which is the wanted result, so nothing is
  // logged.
  if (errno == ENOENT) return;
  logging::debug("manifest removal failed (non-fatal)", {{"path", path.string()}, {"error", os_error(errno)}});
}

// Rewrites the manifest from the live state. The projects are collected afresh, so a project gone
// from the databases also leaves the file.
ManifestStatus sync_from_state(app::state::AppState& state) {
  auto path = default_manifest_path();
  if (!path) return std::unexpected(ManifestError::home_unresolvable());

  std::optional<Manifest> existing;
  // A missing, unreadable or malformed file counts as no manifest: the values are then made anew
  // below and the file is replaced.
  if (auto text = read_text(*path)) {
    if (auto parsed = parse(*text)) existing = std::move(*parsed);
  }

  const uint32_t pid = static_cast<uint32_t>(::getpid());
  auto address = state.api_address.get();
  // Without a bound port there is no address to publish. The call still reports success and leaves
  // the file on disk unchanged.
  if (!address || address->port == 0) {
    logging::warn("sync_from_state called before API server is bound; skipping manifest write");
    return {};
  }

  Manifest manifest;
  manifest.app.pid = pid;
  manifest.app.port = address->port;
  // The start time and gateway URL carry over from the file, so repeated syncs do not move the
  // start time. A gateway URL changed in the environment is therefore not picked up while a
  // readable manifest exists.
  if (existing) {
    manifest.app.started_at = existing->app.started_at;
    manifest.gateway.url = existing->gateway.url;
  } else {
    manifest.app.started_at = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    manifest.gateway.url = resolved_gateway_url();
  }

  {
    // This block limits how long the main database stays locked: the guard is released before
    // write_manifest does its file work.
    auto db = state.db->lock();
    auto projects = [&] {
      if (!state.registry_db) return projects::collect_projects(*db, nullptr);
      // The registry guard goes first, then the main database's.
      auto registry = state.registry_db->lock();
      // The projects are collected while both guards are held; the registry's ends as the lambda
      // returns.
      return projects::collect_projects(*db, &registry.get());
    }();
    // Returning here keeps the previous file, rather than replacing it with an empty project list.
    // The database's message travels as an io error under the manifest's path.
    if (!projects) return std::unexpected(ManifestError::io(*path, projects.error().display()));
    manifest.projects = std::move(*projects);
  }

  return write_manifest(*path, manifest);
}

}  // namespace quorvane::manifest
