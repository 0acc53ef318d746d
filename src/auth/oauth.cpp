/*
 * Builds the provider's addresses, sends token and revocation requests through libcurl, and reads
 * and checks what comes back. A token request runs from form_encode through HttpClient::send,
 * whose answer is sorted by status and, on a 2xx, parsed by read_token_response. Revocation shares
 * the encoding and sending but judges by status alone. The id token check does no network work: it
 * cuts out the token's middle part, decodes it, reads the claims and compares them with the
 * caller's values. Inner helpers return plain error texts, which the token, id token and
 * revocation functions wrap in their own error types.
 */
#include "auth/oauth.h"

#include <curl/curl.h>

#include <chrono>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "gateway/gateway_client.h"

namespace quorvane::auth::oauth {

namespace {

// A body larger than this is not a token answer, nor anything else we relay.
constexpr std::size_t kOauthBodyLimit = 32u << 20;

// libcurl's global setup has to come before the first handle. call_once makes threads that send at
// the same moment wait for a single setup to finish.
void oauth_curl_ready() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The write callback's target. too_large tells send that the transfer was cut off here, which
// libcurl itself would report only as a write error.
struct OauthDownload {
  std::string body;
  bool too_large = false;
};

// libcurl calls this once per arriving chunk, with size * count bytes and no terminating zero.
// Returning any other number than the bytes offered makes it abort the transfer.
size_t oauth_collect_body(char* data, size_t size, size_t count, void* user) {
  auto* download = static_cast<OauthDownload*>(user);
  const size_t bytes = size * count;
  // The test comes before the append, so the body never grows past the limit: 33554432 bytes in
  // total still pass, one more ends the transfer.
  if (download->body.size() + bytes > kOauthBodyLimit) {
    download->too_large = true;
    return 0;
  }
  download->body.append(data, bytes);
  return bytes;
}

// Covers only what both encodings leave alone. The punctuation they keep differs, so each caller
// adds its own. Plain ranges keep the result independent of the locale.
bool oauth_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Writes the high four bits first, in upper case: '/' is 0x2F and becomes "%2F". The parameter
// must stay unsigned, since a negative char would index outside the table.
void oauth_append_escaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// ---- JSON readers that never quote what they read ------------------------------------------

std::string oauth_type_name(const nlohmann::json& value) {
  // Gives the kind of a value and never its content, so the result can go into an error text even
  // when the value is a token.
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "an integer";
    case nlohmann::json::value_t::number_float: return "a floating point number";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::array: return "a sequence";
    case nlohmann::json::value_t::object: return "a map";
    default: return "a value";
  }
}

// Parse errors name the position only: the text around it may be a token.
std::expected<nlohmann::json, std::string> oauth_parse_quietly(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& error) {
    return std::unexpected(fmt::format("invalid JSON at byte {}", error.byte));
  }
}

// An `expires_in` holding the text "60" gives "invalid type for `expires_in`: a string, expected
// i64"; the 60 itself is not shown.
std::string oauth_wrong_type(std::string_view field, const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid type for `{}`: {}, expected {}", field, oauth_type_name(value), expected);
}

// An optional member: absent and null alike give none.
const nlohmann::json* oauth_member(const nlohmann::json& object, std::string_view name) {
  // The pointer refers into `object`, so it is valid only as long as that JSON value lives
  // unchanged.
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// Two layers: the outer one fails on a wrong type, the inner one is empty for an absent or null
// member. Callers that require the field must test both. An empty string counts as present.
std::expected<std::optional<std::string>, std::string> oauth_optional_string(const nlohmann::json& object,
                                                                       std::string_view name) {
  const nlohmann::json* value = oauth_member(object, name);
  if (!value) return std::optional<std::string>();
  if (!value->is_string()) return std::unexpected(oauth_wrong_type(name, *value, "a string"));
  return std::optional<std::string>(value->get<std::string>());
}

// Accepts whole numbers that fit a signed 64-bit value. 3600.0 is refused as a floating point
// number, and 9223372036854775808, one above the maximum, is refused as too large.
std::expected<std::optional<int64_t>, std::string> oauth_optional_i64(const nlohmann::json& object, std::string_view name) {
  const nlohmann::json* value = oauth_member(object, name);
  if (!value) return std::optional<int64_t>();
  // The parser stores non-negative integers as unsigned and negative ones as signed, and
  // is_number_integer is true for both. Hence the two branches: -5 is taken here, 3600 in the next
  // one after its range check.
  if (value->is_number_integer() && !value->is_number_unsigned()) return std::optional<int64_t>(value->get<int64_t>());
  if (value->is_number_unsigned() && value->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    return std::optional<int64_t>(static_cast<int64_t>(value->get<uint64_t>()));
  }
  return std::unexpected(oauth_wrong_type(name, *value, "i64"));
}

// iss and exp are required here, while a missing aud or nonce is let through as empty and refused
// later by verify_id_token_at. Fields are read in the order iss, aud, exp, nonce, so the first bad
// one decides the error text.
std::expected<IdTokenClaims, std::string> oauth_read_claims(std::string_view text) {
  auto parsed = oauth_parse_quietly(text);
  if (!parsed) return std::unexpected(parsed.error());
  const nlohmann::json& json = *parsed;
  if (!json.is_object()) return std::unexpected(fmt::format("invalid type: {}, expected struct IdTokenClaims", oauth_type_name(json)));
  IdTokenClaims claims;
  auto iss = oauth_optional_string(json, "iss");
  if (!iss) return std::unexpected(iss.error());
  if (!*iss) return std::unexpected("missing field `iss`");
  claims.iss = std::move(**iss);
  if (auto aud = json.find("aud"); aud != json.end() && !aud->is_null()) {
    bool fits = aud->is_string();
    if (aud->is_array()) {
      fits = true;
      // One element that is no string refuses the whole list, which also means the conversion to a
      // vector of strings below cannot throw. An empty array passes and becomes an empty list,
      // which matches no client.
      for (const auto& element : *aud) fits = fits && element.is_string();
    }
    if (!fits) return std::unexpected("data did not match any variant of untagged enum Audience");
    if (aud->is_string()) {
      claims.aud = aud->get<std::string>();
    } else {
      claims.aud = aud->get<std::vector<std::string>>();
    }
  }
  auto exp = oauth_optional_i64(json, "exp");
  if (!exp) return std::unexpected(exp.error());
  if (!*exp) return std::unexpected("missing field `exp`");
  claims.exp = **exp;
  auto nonce = oauth_optional_string(json, "nonce");
  if (!nonce) return std::unexpected(nonce.error());
  claims.nonce = std::move(*nonce);
  return claims;
}

// Strict base64url without padding: the alphabet only, no "=", no leftover bits.
std::expected<std::string, std::string> oauth_decode_base64url(std::string_view text) {
  auto value_of = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // Each symbol adds 6 bits at the low end, and a byte is taken out as soon as 8 are pending. Old
  // bits stay in the buffer above the pending ones and are masked off or shifted out. "TWE" is 19,
  // 22, 4: it yields 0x4D and 0x61, "Ma", with two zero bits left over.
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    int v = value_of(text[i]);
    if (v < 0) return std::unexpected(fmt::format("invalid symbol at offset {}", i));
    buffer = (buffer << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  // A single symbol beyond a group of four carries 6 bits, too few for a byte, so no encoder
  // produces such a length.
  if (text.size() % 4 == 1) return std::unexpected("invalid input length");
  // Two symbols in the last group leave 4 bits over and three leave 2. They must be zero, so that
  // each byte string has just one accepted spelling: "TWE" passes, "TWF" does not.
  if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return std::unexpected("invalid last symbol");
  return out;
}

// Removes every slash at the end, so "a//" and "a" both give "a"; a text of slashes alone becomes
// empty.
std::string oauth_trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

// ---- HTTP ------------------------------------------------------------------------------------

std::expected<HttpAnswer, std::string> HttpClient::send(const HttpCall& call) const {
  oauth_curl_ready();
  // Each call has a handle of its own, freed on every return path, so calls share no connection or
  // options and the method can stay const.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected("could not start an HTTP request");
  CURL* c = curl.get();
  char error[CURL_ERROR_SIZE] = {0};
  OauthDownload download;
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : call.headers) {
    // An empty value is sent as such ("Name;"), not taken as removing the header.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    // The list keeps a copy of the text, so `line` may end with the loop step.
    headers = curl_slist_append(headers, line.c_str());
  }
  // CURLOPT_HTTPHEADER stores only the pointer, so this owner must live until curl_easy_perform
  // has returned.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_URL, call.url.c_str());
  // Any other scheme in call.url fails instead of being fetched. Following redirects is off by
  // default in libcurl and is not turned on here, so a 3xx comes back as the answer and a posted
  // form is not sent on to another address.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // The limit covers the whole exchange, from name lookup to the last byte of the body. libcurl
  // reads 0 as no limit.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit_.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, oauth_collect_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &download);
  if (header_list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
  if (call.method == "POST") {
    // curl copies the body here, so nothing of it has to outlive this block.
    const std::string_view body = call.body ? std::string_view(*call.body) : std::string_view();
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // The size must be set before CURLOPT_COPYPOSTFIELDS, which copies at once: without a size it
    // would measure the text up to the first zero byte, and a string_view need not end in one.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // A null pointer would make libcurl ask a read callback for the body, so a missing body is
    // passed as "" with size 0.
    curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, body.data() ? body.data() : "");
  } else if (call.method != "GET") {
    // Only the request word changes; call.body is used for POST alone.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  CURLcode rc = curl_easy_perform(c);
  // An HTTP error status is not a failure at this point; rc reports only transfers that did not
  // complete. The size flag is tested first because libcurl's own text would not name the limit,
  // and the error buffer is preferred to the general text for the code when it was filled.
  if (rc != CURLE_OK) {
    if (download.too_large) return std::unexpected(fmt::format("response body exceeds {} bytes", kOauthBodyLimit));
    return std::unexpected(error[0] ? std::string(error) : std::string(curl_easy_strerror(rc)));
  }
  HttpAnswer answer;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  char* type = nullptr;
  // The text belongs to the handle, so it is copied while the handle lives. Without a Content-Type
  // header the pointer is null and content_type stays empty.
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) answer.content_type = type;
  answer.body = std::move(download.body);
  return answer;
}

HttpClient http_client() { return HttpClient(kRequestLimit); }

// Always begins with the number, so a code outside the table is still identifiable: 306 gives "306
// <unknown status code>".
std::string status_text(long status) {
  std::string_view reason;
  switch (status) {
    case 100: reason = "Continue"; break;
    case 101: reason = "Switching Protocols"; break;
    case 102: reason = "Processing"; break;
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 203: reason = "Non Authoritative Information"; break;
    case 204: reason = "No Content"; break;
    case 205: reason = "Reset Content"; break;
    case 206: reason = "Partial Content"; break;
    case 207: reason = "Multi-Status"; break;
    case 208: reason = "Already Reported"; break;
    case 226: reason = "IM Used"; break;
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 305: reason = "Use Proxy"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 406: reason = "Not Acceptable"; break;
    case 407: reason = "Proxy Authentication Required"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 411: reason = "Length Required"; break;
    case 412: reason = "Precondition Failed"; break;
    case 413: reason = "Payload Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 417: reason = "Expectation Failed"; break;
    case 418: reason = "I'm a teapot"; break;
    case 421: reason = "Misdirected Request"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 423: reason = "Locked"; break;
    case 424: reason = "Failed Dependency"; break;
    case 426: reason = "Upgrade Required"; break;
    case 428: reason = "Precondition Required"; break;
    case 429: reason = "Too Many Requests"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 451: reason = "Unavailable For Legal Reasons"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    case 505: reason = "HTTP Version Not Supported"; break;
    case 506: reason = "Variant Also Negotiates"; break;
    case 507: reason = "Insufficient Storage"; break;
    case 508: reason = "Loop Detected"; break;
    case 510: reason = "Not Extended"; break;
    case 511: reason = "Network Authentication Required"; break;
    default: reason = "<unknown status code>";
  }
  return fmt::format("{} {}", status, reason);
}

std::string body_text(std::string_view bytes, std::string_view content_type) {
  using gateway::decode_body;
  // The mark is cut off before decoding and its charset replaces content_type altogether. The
  // bytes EF BB BF 68 69 are decoded as UTF-8 "hi" whatever the header named.
  if (bytes.starts_with("\xEF\xBB\xBF")) return decode_body(bytes.substr(3), "text/plain; charset=utf-8");
  if (bytes.starts_with("\xFF\xFE")) return decode_body(bytes.substr(2), "text/plain; charset=utf-16le");
  if (bytes.starts_with("\xFE\xFF")) return decode_body(bytes.substr(2), "text/plain; charset=utf-16be");
  return decode_body(bytes, content_type);
}

// ---- Encodings and addresses -----------------------------------------------------------------

std::string percent_encode(std::string_view value) {
  // For URL queries: a space becomes "%20", never "+". It works byte by byte, so a two-byte UTF-8
  // character such as C3 A9 becomes "%C3%A9".
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (oauth_unreserved(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      oauth_append_escaped(out, c);
    }
  }
  return out;
}

// For form bodies, where the rules differ from percent_encode: a space becomes "+", "*" stays and
// "~" is escaped. The pair "a b", "1+2" gives "a+b=1%2B2". Pairs keep their order and duplicates,
// and an empty form gives an empty text.
std::string form_encode(const Form& form) {
  auto encode = [](std::string& out, std::string_view text) {
    for (unsigned char c : text) {
      if (oauth_unreserved(c) || c == '*' || c == '-' || c == '.' || c == '_') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        oauth_append_escaped(out, c);
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : form) {
    // Every pair writes at least its "=", so `out` is empty only before the first one, even when
    // names or values are empty.
    if (!out.empty()) out += '&';
    encode(out, name);
    out += '=';
    encode(out, value);
  }
  return out;
}

std::string build_authorize_url(std::string_view base, std::string_view client_id, std::string_view redirect_uri,
                                const pkce::PkceParams& pkce) {
  // Only the challenge travels here; the verifier stays out of the address, as PKCE depends on it
  // being unknown until the code is exchanged. The nonce sent is the one verify_id_token later
  // expects back.
  const std::pair<std::string_view, std::string_view> pairs[] = {
      {"response_type", "code"},        {"client_id", client_id},   {"redirect_uri", redirect_uri},
      {"scope", "openid profile email"}, {"state", pkce.state},      {"nonce", pkce.nonce},
      {"code_challenge", pkce.challenge}, {"code_challenge_method", "S256"},
  };
  std::string query;
  for (const auto& [name, value] : pairs) {
    if (!query.empty()) query += '&';
    query += name;
    query += '=';
    // Names are literals that need no encoding, values do: the scope becomes
    // "openid%20profile%20email". `base` is joined exactly as given.
    query += percent_encode(value);
  }
  return fmt::format("{}/oauth/authorize?{}", base, query);
}

std::string token_endpoint(std::string_view base) { return fmt::format("{}/oauth/token", base); }

// ---- Token requests ----------------------------------------------------------------------------

std::expected<TokenResponse, std::string> read_token_response(std::string_view body) {
  // Only access_token is required. The other members may be absent or null, but one of the wrong
  // type fails the whole answer; unknown members are ignored. Error texts name fields and types,
  // not values.
  auto parsed = oauth_parse_quietly(body);
  if (!parsed) return std::unexpected(parsed.error());
  const nlohmann::json& json = *parsed;
  if (!json.is_object()) return std::unexpected(fmt::format("invalid type: {}, expected struct TokenResponse", oauth_type_name(json)));
  TokenResponse response;
  auto access = oauth_optional_string(json, "access_token");
  if (!access) return std::unexpected(access.error());
  if (!*access) return std::unexpected("missing field `access_token`");
  response.access_token = std::move(**access);
  auto refresh = oauth_optional_string(json, "refresh_token");
  if (!refresh) return std::unexpected(refresh.error());
  response.refresh_token = std::move(*refresh);
  auto expires = oauth_optional_i64(json, "expires_in");
  if (!expires) return std::unexpected(expires.error());
  response.expires_in = *expires;
  auto id = oauth_optional_string(json, "id_token");
  if (!id) return std::unexpected(id.error());
  response.id_token = std::move(*id);
  return response;
}

std::expected<TokenResponse, TokenError> post_token_with(const HttpClient& client, std::string_view base,
                                                         const Form& form) {
  HttpCall call;
  call.method = "POST";
  call.url = token_endpoint(base);
  call.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  call.body = form_encode(form);
  auto answer = client.send(call);
  if (!answer) {
    // Without an answer there is no status, and nullopt lets a caller tell this case from an
    // unreadable 2xx, which is transient too but keeps its status.
    return std::unexpected(TokenError{true, fmt::format("OAuth token request failed: {}", answer.error()), std::nullopt});
  }
  const long status = answer->status;
  if (status >= 200 && status <= 299) {
    auto response = read_token_response(answer->body);
    if (!response) {
      return std::unexpected(TokenError{true, fmt::format("Failed to parse token response: {}", response.error()), status});
    }
    return std::move(*response);
  }
  // Anything else is permanent: a 400 for a refused grant would be refused again, and a 3xx lands
  // here as well because redirects are not followed.
  const bool transient = (status >= 500 && status <= 599) || status == 408 || status == 429;
  return std::unexpected(TokenError{transient,
                                    fmt::format("OAuth token endpoint returned {}: {}", status_text(status),
                                                body_text(answer->body, answer->content_type)),
                                    status});
}

std::expected<TokenResponse, TokenError> post_token(std::string_view base, const Form& form) {
  return post_token_with(http_client(), base, form);
}

// ---- The id token ------------------------------------------------------------------------------

Status verify_id_token_at(std::string_view id_token, std::string_view expected_issuer, std::string_view client_id,
                          std::string_view expected_nonce, int64_t now_secs) {
  auto refuse = [](std::string message) { return fail(QuorvaneError::auth(std::move(message))); };
  const std::size_t first = id_token.find('.');
  // When the first dot is missing, npos is passed on instead of searched from, since npos + 1
  // wraps to 0 and would restart at the beginning. The test below relies on || stopping early for
  // the same reason.
  const std::size_t second = first == std::string_view::npos ? first : id_token.find('.', first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos ||
      id_token.find('.', second + 1) != std::string_view::npos) {
    return refuse("id_token is not a JWT");
  }
  // Exactly two dots are present here, so the payload lies between them: in "a.b.c" they are at 1
  // and 3, and substr(2, 1) is "b". The first and last parts are not read.
  auto payload = oauth_decode_base64url(id_token.substr(first + 1, second - first - 1));
  if (!payload) return refuse(fmt::format("id_token payload decode failed: {}", payload.error()));
  auto claims = oauth_read_claims(*payload);
  if (!claims) return refuse(fmt::format("id_token claims parse failed: {}", claims.error()));
  // Both sides are trimmed, so a final slash on just one of them is no mismatch; everything else
  // must be equal, including case.
  if (oauth_trim_trailing_slashes(claims->iss) != oauth_trim_trailing_slashes(expected_issuer)) {
    return refuse(fmt::format("id_token issuer mismatch: {}", claims->iss));
  }
  // Stays false when the claim was absent or null, as neither get_if then matches. In a list one
  // entry equal to client_id is enough.
  bool audience_ok = false;
  if (const auto* one = std::get_if<std::string>(&claims->aud)) audience_ok = *one == client_id;
  if (const auto* list = std::get_if<std::vector<std::string>>(&claims->aud)) {
    for (const auto& entry : *list) audience_ok = audience_ok || entry == client_id;
  }
  if (!audience_ok) return refuse("id_token audience mismatch");
  // No leeway is given: with exp 1000, a current time of 999 passes and 1000 is already expired.
  if (!(now_secs < claims->exp)) return refuse("id_token expired");
  // A token without a nonce is refused like one with a different nonce, because only a match ties
  // the token to this sign-in.
  if (!claims->nonce || *claims->nonce != expected_nonce) return refuse("id_token nonce mismatch");
  return {};
}

Status verify_id_token(std::string_view id_token, std::string_view expected_issuer, std::string_view client_id,
                       std::string_view expected_nonce) {
  // exp counts seconds since the Unix epoch, so this needs the wall clock; a steady clock has no
  // such starting point.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  return verify_id_token_at(id_token, expected_issuer, client_id, expected_nonce, now);
}

// ---- Revocation -------------------------------------------------------------------------------

Status revoke_refresh_token(std::string_view base, std::string_view client_id, std::string_view refresh_token) {
  HttpCall call;
  call.method = "POST";
  call.url = fmt::format("{}/oauth/revoke", base);
  call.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // form_encode escapes the token, so characters such as "+" or "&" in it cannot change the form's
  // structure.
  call.body = form_encode({{"token", std::string(refresh_token)},
                           {"token_type_hint", "refresh_token"},
                           {"client_id", std::string(client_id)}});
  auto answer = http_client().send(call);
  if (!answer) return fail(QuorvaneError::auth(fmt::format("OAuth revoke request failed: {}", answer.error())));
  // Any status outside 2xx fails, a redirect included. The request is sent once and not repeated.
  if (answer->status < 200 || answer->status > 299) {
    return fail(QuorvaneError::auth(fmt::format("OAuth revoke endpoint returned {}", status_text(answer->status))));
  }
  return {};
}

}  // namespace quorvane::auth::oauth
