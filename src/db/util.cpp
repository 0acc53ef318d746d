#include "db/util.h"

#include <openssl/rand.h>

#include <chrono>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace quorvane::db::util {

Result<std::string> generate_id(Connection& conn) {
  auto id = conn.query_optional_text("SELECT lower(hex(randomblob(16)))");
  if (!id) return fail(id.error());
  if (!*id) return fail(QuorvaneError::database("Query returned no rows", SQLITE_DONE));
  return std::move(**id);
}

Result<std::string> random_token_hex(std::size_t bytes) {
  std::vector<unsigned char> buffer(bytes);
  if (RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) != 1) {
    return fail(QuorvaneError::io("operating system random source unavailable"));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char b : buffer) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

std::string now_timestamp() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", fmt::gmtime(seconds), ms);
}

}  // namespace quorvane::db::util
