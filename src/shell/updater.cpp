/*
 * Fetches a release manifest over HTTP, compares its version with the running one, and downloads,
 * verifies and stores the archive. Control runs from check through http_get and
 * parse_release_manifest to a FoundUpdate, which download_and_install later takes. The archive is
 * held in memory until verify_signature has passed, so the disk is written last. Failures travel
 * as Result or Status values, and the parsing helpers answer an empty optional that their callers
 * turn into messages. The other functions turn updates and download events into JSON and guard the
 * one slot for a found update with a mutex.
 */
#include "shell/updater.h"

#include <sys/utsname.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "core/atomic_write.h"
#include "logging/log.h"

namespace quorvane::shell::updater {

// The instant is shifted by its offset to local time before it is split into fields, and the
// offset is appended. Instant 10:30:05 UTC with 500000000 nanoseconds and offset 120 gives
// "T12:30:05.5+02:00".
std::optional<std::string> format_rfc3339(const ReleaseDate& date) {
  using namespace std::chrono;
  if (std::abs(date.offset_minutes) >= 24 * 60 || date.nanosecond > 999'999'999) return std::nullopt;
  const auto local = date.instant + minutes(date.offset_minutes);
  // floor rounds towards earlier days, so times before 1970 also leave a remainder between 0 and
  // 24 hours for hh_mm_ss.
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  // The check is on the local date, since the offset can carry an instant over a year boundary.
  // The "{:04}" below needs a year of at most four digits without a sign.
  if (ymd.year() < year(0) || ymd.year() > year(9999)) return std::nullopt;
  const hh_mm_ss<seconds> time{local - day};

  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                 static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                 time.hours().count(), time.minutes().count(), time.seconds().count());
  if (date.nanosecond != 0) {
    // Padding to nine digits keeps the leading zeros that carry the scale: 5000000 becomes
    // "005000000" and then "005". The value is not zero here, so a digit other than '0' is found
    // and the fraction is not left empty.
    std::string fraction = fmt::format("{:09}", date.nanosecond);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += "." + fraction;
  }
  if (date.offset_minutes == 0) {
    text += "Z";
  } else {
    // The sign is written separately and the division uses the absolute value: -90 gives "-01:30",
    // where dividing the negative number would put a sign on both parts.
    int offset = std::abs(date.offset_minutes);
    text += fmt::format("{}{:02}:{:02}", date.offset_minutes < 0 ? '-' : '+', offset / 60, offset % 60);
  }
  return text;
}

// Drops the download address and the signature, so neither reaches the JSON made from the result.
// A date that cannot be formatted becomes none and does not fail the whole update.
UpdateMetadata shape_metadata(const FoundUpdate& update) {
  return UpdateMetadata{update.version, update.current_version, update.notes,
                        update.date ? format_rfc3339(*update.date) : std::nullopt};
}

// A missing value is written as null, so all four keys are present in the object. ordered_json
// keeps them in the order of insertion.
void to_json(nlohmann::ordered_json& out, const UpdateMetadata& metadata) {
  auto optional = [](const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
  };
  out = nlohmann::ordered_json::object();
  out["version"] = metadata.version;
  out["currentVersion"] = metadata.current_version;
  out["notes"] = optional(metadata.notes);
  out["date"] = optional(metadata.date);
}

void to_json(nlohmann::ordered_json& out, const DownloadEvent& event) {
  out = nlohmann::ordered_json::object();
  // The last branch takes whatever is neither Started nor Progress. A new alternative in
  // DownloadEvent would compile and be sent as "Finished" unless it gets its own branch here.
  // "Finished" carries no "data" member.
  std::visit(
      [&out](const auto& variant) {
        using T = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<T, Started>) {
          out["event"] = "Started";
          nlohmann::ordered_json data = nlohmann::ordered_json::object();
          data["contentLength"] =
              variant.content_length ? nlohmann::ordered_json(*variant.content_length) : nlohmann::ordered_json(nullptr);
          out["data"] = std::move(data);
        } else if constexpr (std::is_same_v<T, Progress>) {
          out["event"] = "Progress";
          nlohmann::ordered_json data = nlohmann::ordered_json::object();
          data["chunkLength"] = variant.chunk_length;
          data["downloaded"] = variant.downloaded;
          out["data"] = std::move(data);
        } else {
          out["event"] = "Finished";
        }
      },
      event);
}

std::string to_message(const DownloadEvent& event) {
  // DownloadEvent is an alias of std::variant, yet the conversion finds the to_json above by
  // argument-dependent lookup, because the variant's template arguments belong to this namespace.
  nlohmann::ordered_json json = event;
  return json.dump();
}

// Passing none clears an update stored by an earlier check, so a stale one cannot be taken
// afterwards.
void PendingUpdate::replace(std::optional<FoundUpdate> update) {
  std::lock_guard lock(mutex_);
  update_ = std::move(update);
}

std::optional<FoundUpdate> PendingUpdate::take() {
  std::lock_guard lock(mutex_);
  std::optional<FoundUpdate> out = std::move(update_);
  // Moving from an optional leaves it engaged with a moved-from value. Without the reset, a second
  // take would answer a hollow update instead of none.
  update_.reset();
  return out;
}

// Chunks of 100 and then 50 send Started, Progress{100, 100} and Progress{50, 150}. The length
// announced with the first chunk is the one reported; later values are ignored. Neither the flag
// nor the count is reset, so each download needs its own object.
void DownloadProgress::chunk(uint64_t length, std::optional<uint64_t> content_length) {
  if (!started_) {
    started_ = true;
    send_(Started{content_length});
  }
  downloaded_ += length;
  send_(Progress{length, downloaded_});
}

void DownloadProgress::finished() { send_(Finished{}); }

// ---- Versions --------------------------------------------------------------------------------

namespace {

// An empty `pre` marks a full release, which compare_versions ranks above any pre-release of the
// same three numbers.
struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Rejects leading zeros, so "0" passes and "01" does not. At most 18 digits are accepted, which
// keeps the multiplication below from overflowing 64 bits.
std::optional<uint64_t> number(std::string_view text) {
  if (!all_digits(text) || (text.size() > 1 && text[0] == '0') || text.size() > 18) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) value = value * 10 + static_cast<uint64_t>(c - '0');
  return value;
}

// Answers one part more than there are separators, empty parts included: "1..2" gives "1", "" and
// "2", and an empty text gives one empty part. Callers depend on this to notice missing pieces.
// The views point into `text` and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// Identifiers of a pre-release or build part: ASCII letters, digits and hyphens only.
bool valid_identifiers(std::string_view text) {
  for (auto part : split(text, '.')) {
    if (part.empty()) return false;
    for (char c : part) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    }
  }
  return true;
}

std::optional<Version> parse_version(std::string_view text) {
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  // Build metadata is cut off before the search for '-', because it may contain hyphens itself: in
  // "1.0.0+a-b" the hyphen must not start a pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    if (!valid_identifiers(text.substr(plus + 1))) return std::nullopt;
    text = text.substr(0, plus);
  }
  std::string_view pre;
  // The first hyphen separates the pre-release, and later ones belong to it: "1.0.0-x-y" has the
  // single identifier "x-y". A trailing hyphen as in "1.0.0-" fails, since its one identifier is
  // empty.
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    if (!valid_identifiers(pre)) return std::nullopt;
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  Version version{*major, *minor, *patch, {}};
  if (!pre.empty()) {
    for (auto part : split(pre, '.')) version.pre.emplace_back(part);
  }
  return version;
}

// Digit strings are compared by length first and then as text, which orders "9" before "10"
// without converting them, so their length is not bound by an integer type.
int compare_identifier(const std::string& a, const std::string& b) {
  bool a_num = all_digits(a), b_num = all_digits(b);
  if (a_num && b_num) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (a_num != b_num) return a_num ? -1 : 1;  // numeric identifiers sort first
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

}  // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto left = parse_version(a), right = parse_version(b);
  if (!left || !right) return std::nullopt;
  auto three = [](const Version& v) { return std::array<uint64_t, 3>{v.major, v.minor, v.patch}; };
  if (three(*left) != three(*right)) return three(*left) < three(*right) ? -1 : 1;
  // Reached when the three numbers are equal. If just one side has a pre-release, that side is the
  // older: 1.0.0-rc is below 1.0.0.
  if (left->pre.empty() || right->pre.empty()) {
    if (left->pre.empty() == right->pre.empty()) return 0;
    return left->pre.empty() ? 1 : -1;
  }
  for (std::size_t i = 0; i < left->pre.size() && i < right->pre.size(); ++i) {
    if (int c = compare_identifier(left->pre[i], right->pre[i]); c != 0) return c;
  }
  // All shared identifiers are equal here, so the longer list is the newer: 1.0.0-beta is below
  // 1.0.0-beta.1.
  if (left->pre.size() == right->pre.size()) return 0;
  return left->pre.size() < right->pre.size() ? -1 : 1;
}

// ---- Dates -------------------------------------------------------------------------------------

std::optional<ReleaseDate> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  // Reads exactly `count` digits at a fixed position, and answers none past the end of the text or
  // at any other character. The largest count used is nine, whose greatest value, 999999999, fits
  // an int.
  auto digits = [&text](std::size_t at, std::size_t count) -> std::optional<int> {
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  // The length is tested first so that the fixed positions after it can be indexed. Twenty
  // characters is the shortest form, with whole seconds and a "Z".
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
      text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2), mi = digits(14, 2),
       s = digits(17, 2);
  if (!y || !mo || !d || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  year_month_day ymd{year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
  // Rejects days that the calendar lacks, such as 30 February, which the digit checks let through.
  if (!ymd.ok()) return std::nullopt;
  std::size_t at = 19;
  uint32_t nanosecond = 0;
  if (at < text.size() && text[at] == '.') {
    std::size_t start = ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    std::size_t count = at - start;
    if (count == 0 || count > 9) return std::nullopt;
    nanosecond = static_cast<uint32_t>(*digits(start, count));
    // Scales the fraction to nanoseconds by its missing digits: ".5" is read as 5 and multiplied
    // by ten eight times, giving 500000000.
    for (std::size_t i = count; i < 9; ++i) nanosecond *= 10;
  }
  int offset = 0;
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    auto oh = digits(at + 1, 2), om = digits(at + 4, 2);
    // Both numbers are read before the colon between them is tested. The whole "+hh:mm" has to be
    // there, which is why `at` moves by six afterwards.
    if (!oh || !om || at + 3 >= text.size() || text[at + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset = (*oh * 60 + *om) * (text[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  // A leap second, written as 60, is accepted above and stored as 59, so the instant stays within
  // the same minute.
  sys_seconds local = sys_days(ymd) + hours(*h) + minutes(*mi) + seconds(std::min(*s, 59));
  // The given time is local, so the offset is subtracted to reach UTC: 12:30 at +02:00 becomes
  // 10:30. The offset is kept so that format_rfc3339 can restore the original local time.
  return ReleaseDate{local - minutes(offset), nanosecond, offset};
}

// ---- Manifest ----------------------------------------------------------------------------------

Result<std::optional<FoundUpdate>> parse_release_manifest(std::string_view text, std::string_view current_version,
                                                          std::string_view target) {
  auto invalid = [](std::string_view why) { return fail_other(fmt::format("invalid update manifest: {}", why)); };
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
  // turns into an ordinary failure.
  nlohmann::json manifest = nlohmann::json::parse(text, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) return invalid("not a JSON object");
  auto string_member = [](const nlohmann::json& object, const char* name) -> std::optional<std::string> {
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto version = string_member(manifest, "version");
  if (!version) return invalid("missing version");
  auto order = compare_versions(*version, current_version);
  if (!order) return invalid(fmt::format("version {} is not a semantic version", *version));
  // Settled before the platforms are looked at, so a manifest that is not newer answers none even
  // when it has no entry for this target.
  if (*order <= 0) return std::optional<FoundUpdate>();

  auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object()) return invalid("missing platforms");
  auto platform = platforms->find(std::string(target));
  if (platform == platforms->end() || !platform->is_object()) {
    return invalid(fmt::format("no release for platform {}", target));
  }
  auto url = string_member(*platform, "url");
  auto signature = string_member(*platform, "signature");
  if (!url || url->empty()) return invalid("missing url");
  if (!signature || signature->empty()) return invalid("missing signature");

  FoundUpdate found;
  found.version = *version;
  // The version has parsed, so it is not empty and index 0 exists. Without the prefix, "v1.3.0" is
  // shown as 1.3.0 and gives the file name "quorvane-1.3.0.update".
  if (found.version[0] == 'v' || found.version[0] == 'V') found.version.erase(0, 1);
  found.current_version = std::string(current_version);
  found.notes = string_member(manifest, "notes");
  // The date is optional information: one that does not parse leaves `date` empty and the update
  // is still offered.
  if (auto date = string_member(manifest, "pub_date")) found.date = parse_rfc3339(*date);
  found.download_url = *url;
  found.signature = *signature;
  return std::optional<FoundUpdate>(std::move(found));
}

// ---- Signatures --------------------------------------------------------------------------------

namespace {

// Strict decoding: trailing line ends and spaces are dropped, then the length must be a multiple
// of four. An empty text decodes to an empty string, not to none, so callers check the decoded
// size themselves.
std::optional<std::string> base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int padding = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      // Padding may stand in the last two places of the final group, and nothing but padding may
      // follow it. One '=' leaves two bytes in that group, two leave one.
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        v[j] = 0;
        ++padding;
      } else {
        if (padding > 0) return std::nullopt;
        v[j] = value(c);
        if (v[j] < 0) return std::nullopt;
      }
    }
    uint32_t triple = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<char>((triple >> 16) & 0xff));
    if (padding < 2) out.push_back(static_cast<char>((triple >> 8) & 0xff));
    if (padding < 1) out.push_back(static_cast<char>(triple & 0xff));
  }
  return out;
}

// Removes empty lines at the end but keeps those in between, so a final newline does not upset the
// line counts that verify_signature tests.
std::vector<std::string> text_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (auto line : split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Ed25519 does its own hashing, so no digest is named and the data goes through the one-shot call.
// A key of the wrong length yields no pkey. Success is exactly 1; both a mismatch and an internal
// error count as false.
bool ed25519_verify(std::string_view key, std::string_view signature, std::string_view data) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                  key.size()),
      EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

std::optional<std::string> blake2b512(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_blake2b512(), nullptr) != 1) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace

// The key and the signature are each base64 around a small text, whose second line is again base64
// around a binary record. All format checks come before the cryptography, so malformed input gets
// a specific message and a failed check gets the general one.
Status verify_signature(std::string_view public_key, std::string_view signature, std::string_view data) {
  auto bad_key = [](std::string_view why) { return fail_other(fmt::format("invalid update public key: {}", why)); };
  auto bad_signature = [](std::string_view why) {
    return fail_other(fmt::format("invalid update signature: {}", why));
  };

  auto key_text = base64_decode(public_key);
  if (!key_text) return bad_key("not base64");
  auto key_lines = text_lines(*key_text);
  if (key_lines.size() != 2) return bad_key("expected a comment line and a key line");
  auto key = base64_decode(key_lines[1]);
  // The 42 bytes are a two-byte algorithm mark, an eight-byte key id and the 32-byte key.
  if (!key || key->size() != 42 || key->compare(0, 2, "Ed") != 0) return bad_key("not an Ed25519 key record");
  const std::string key_id = key->substr(2, 8);
  const std::string raw_key = key->substr(10);

  auto signature_text = base64_decode(signature);
  if (!signature_text) return bad_signature("not base64");
  auto lines = text_lines(*signature_text);
  if (lines.size() != 2 && lines.size() != 4) return bad_signature("unexpected number of lines");
  auto record = base64_decode(lines[1]);
  // The 74 bytes are the algorithm mark, the key id and a 64-byte signature.
  if (!record || record->size() != 74) return bad_signature("not an Ed25519 signature record");
  const std::string algorithm = record->substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return bad_signature("unknown signature algorithm");
  // Comparing the ids first tells a release signed with a different key apart from a damaged
  // archive, which fails later at the signature itself.
  if (record->substr(2, 8) != key_id) return bad_signature("signed with another key");
  const std::string raw_signature = record->substr(10);

  std::string signed_data;
  // The mark "ED" means that the signature covers the 64-byte BLAKE2b digest of the data, while
  // "Ed" means that it covers the data directly.
  if (algorithm == "ED") {
    auto digest = blake2b512(data);
    if (!digest) return fail_other("signature verification failed");
    signed_data = std::move(*digest);
  } else {
    signed_data = std::string(data);
  }
  if (!ed25519_verify(raw_key, raw_signature, signed_data)) return fail_other("signature verification failed");

  if (lines.size() == 4) {
    constexpr std::string_view kTrusted = "trusted comment: ";
    if (!lines[2].starts_with(kTrusted)) return bad_signature("missing trusted comment");
    auto global = base64_decode(lines[3]);
    if (!global || global->size() != 64) return bad_signature("malformed trusted comment signature");
    // The second signature covers the first one joined with the comment text after its prefix, so
    // neither a changed comment nor one copied from another signature passes.
    const std::string covered = raw_signature + lines[2].substr(kTrusted.size());
    if (!ed25519_verify(raw_key, *global, covered)) return fail_other("signature verification failed");
  }
  return {};
}

std::string current_target() {
  utsname name{};
  // When uname fails the target is "linux-unknown", and the manifest lookup then needs an entry of
  // that name.
  std::string machine = ::uname(&name) == 0 ? std::string(name.machine) : std::string("unknown");
  return "linux-" + machine;
}

// ---- Fetching ----------------------------------------------------------------------------------

namespace {

// One MiB for the manifest and one GiB for the archive. They bound memory, since http_get collects
// the whole response in a string.
constexpr std::size_t kManifestLimit = 1 << 20;
constexpr uint64_t kArchiveLimit = uint64_t{1} << 30;

struct Fetch {
  CURL* curl = nullptr;
  std::string body;
  uint64_t limit = 0;
  bool over_limit = false;
  const Updater::OnChunk* on_chunk = nullptr;
};

// Called by curl for each piece of the body. A response of exactly `limit` bytes is accepted. The
// chunk callback runs inside the transfer, so a slow one holds up the download.
std::size_t write_chunk(char* data, std::size_t size, std::size_t count, void* user) {
  auto* fetch = static_cast<Fetch*>(user);
  const std::size_t length = size * count;
  if (fetch->body.size() + length > fetch->limit) {
    fetch->over_limit = true;
    return 0;  // ends the transfer
  }
  fetch->body.append(data, length);
  if (fetch->on_chunk && *fetch->on_chunk && length > 0) {
    // curl reports -1 when the server announced no length, and that is passed on as none.
    curl_off_t announced = -1;
    std::optional<uint64_t> total;
    if (curl_easy_getinfo(fetch->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced >= 0) {
      total = static_cast<uint64_t>(announced);
    }
    (*fetch->on_chunk)(length, total);
  }
  return length;
}

// GET `url` over http or https (redirects too), failing on any status of 400 or above.
Result<std::string> http_get(const std::string& url, uint64_t limit, std::chrono::milliseconds timeout,
                             const Updater::OnChunk* on_chunk) {
  static std::once_flag curl_ready;
  // The global setup of curl must happen once in the process before handles are used, and
  // call_once ensures this when several threads make their first request together.
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail_other("could not start an HTTP request");
  Fetch fetch{curl.get(), {}, limit, false, on_chunk};
  char error[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // Without this, the body of an error page would come back as a successful response and be parsed
  // as a manifest or checked as an archive.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  // Keeps curl from using signals for its timeouts, which would not suit a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // This limit spans the entire transfer including the body, and the manifest and the archive both
  // use settings_.timeout. The next option bounds the connection phase to ten seconds.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 10'000L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_chunk);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &fetch);
  CURLcode code = curl_easy_perform(c);
  // Tested before `code`, because stopping in write_chunk also makes curl report a write error,
  // which would hide the real cause.
  if (fetch.over_limit) return fail_other(fmt::format("response larger than {} bytes", limit));
  if (code != CURLE_OK) return fail_other(error[0] != '\0' ? std::string(error) : curl_easy_strerror(code));
  return std::move(fetch.body);
}

}  // namespace

bool Updater::configured() const { return settings_.endpoint.has_value() && !settings_.endpoint->empty(); }

Result<std::optional<FoundUpdate>> Updater::check() const {
  if (!configured()) return std::optional<FoundUpdate>();
  auto manifest = http_get(*settings_.endpoint, kManifestLimit, settings_.timeout, nullptr);
  if (!manifest) return fail_other(fmt::format("update check failed: {}", manifest.error().message()));
  return parse_release_manifest(*manifest, settings_.current_version, settings_.target);
}

Result<std::filesystem::path> Updater::download_and_install(const FoundUpdate& update, const OnChunk& on_chunk,
                                                            const OnFinished& on_finished) const {
  auto archive = http_get(update.download_url, kArchiveLimit, settings_.timeout, &on_chunk);
  if (!archive) return fail_other(fmt::format("update download failed: {}", archive.error().message()));
  // Reports the end of the download, not of the installation: verification and writing follow and
  // can still fail after this call.
  if (on_finished) on_finished();
  // This must stay ahead of every change to the file system, so that a rejected archive leaves
  // neither a directory nor a file behind.
  if (auto verified = verify_signature(settings_.public_key, update.signature, *archive); !verified) {
    return fail(verified.error());
  }
  std::error_code ec;
  std::filesystem::create_directories(settings_.install_dir, ec);
  if (ec) return fail_other(fmt::format("update install failed: {}", ec.message()));
  auto target = settings_.install_dir / fmt::format("quorvane-{}.update", update.version);
  // The install directory was created just above, so the write need not create parents. The file
  // name depends on the version alone, so installing the same version again targets the same path.
  if (auto written = core::atomic_write::atomic_write(target, *archive, {.mode = std::nullopt, .create_parents = false});
      !written) {
    return fail_other(fmt::format("update install failed: {}", written.error().display()));
  }
  logging::info("update installed", {{"version", update.version}, {"path", target.string()}});
  return target;
}

}  // namespace quorvane::shell::updater
