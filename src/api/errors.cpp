/*
 * Holds one table from error kind to HTTP status, wire code and log prefix, and the rules that
 * pick a kind for a lower-layer error. status(), code(), display() and into_response() look the
 * kind up at each call, so an ApiError carries just its kind and message. Both from() and
 * internal() with a cause test for a full disk before settling on another kind.
 */
#include "api/errors.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "logging/log.h"
#include "logging/refusals.h"

namespace quorvane::api::errors {

namespace {

struct KindInfo {
  int status;
  std::string_view code;
  std::string_view prefix;
};

// The views point at string literals, so code() may hand one out after the KindInfo it came from
// is gone.
KindInfo info(ApiErrorKind kind) {
  switch (kind) {
    case ApiErrorKind::NotFound: return {404, "NOT_FOUND", "not found"};
    case ApiErrorKind::BadRequest: return {400, "VALIDATION_ERROR", "bad request"};
    case ApiErrorKind::Internal: return {500, "INTERNAL_ERROR", "internal error"};
    case ApiErrorKind::Unauthorized: return {401, "UNAUTHORIZED", "unauthorized"};
    case ApiErrorKind::ServiceUnavailable: return {503, "SERVICE_UNAVAILABLE", "service unavailable"};
    case ApiErrorKind::NotImplemented: return {501, "NOT_IMPLEMENTED", "not implemented"};
    case ApiErrorKind::Forbidden: return {403, "FORBIDDEN", "forbidden"};
    case ApiErrorKind::Conflict: return {409, "CONFLICT", "conflict"};
    case ApiErrorKind::InsufficientStorage: return {507, "DISK_FULL", "insufficient storage"};
  }
  // Reached by a value outside the enumerators; with no default label above, a compiler can still
  // warn of a kind left out of the switch.
  return {500, "INTERNAL_ERROR", "internal error"};
}

// The order of the tests decides, not the place in the text: "stale id, invalid token" is
// BadRequest. Matching is case-sensitive, so "Invalid id" ends as Internal.
ApiErrorKind kind_from_keywords(std::string_view text) {
  if (text.find("invalid") != std::string_view::npos) return ApiErrorKind::BadRequest;
  if (text.find("stale") != std::string_view::npos) return ApiErrorKind::Conflict;
  if (text.find("malformed") != std::string_view::npos) return ApiErrorKind::BadRequest;
  return ApiErrorKind::Internal;
}

// A write refused for want of space, whichever layer wrapped it. An I/O error made from the
// system's words alone (no error number kept) is told by them, compared with the C library's
// text for the error numbers rather than with a copy of them.
bool out_of_space(const QuorvaneError& error) {
  if (error.out_of_space()) return true;
  // The text search is confined to I/O errors, so a Database or Other error that merely quotes
  // these words keeps its kind.
  if (error.kind() != ErrorKind::Io) return false;
  // Copied into a string because a later strerror call may overwrite the buffer it returns.
  static const std::string no_space = std::strerror(ENOSPC);
  static const std::string over_quota = std::strerror(EDQUOT);
  return error.message().find(no_space) != std::string::npos || error.message().find(over_quota) != std::string::npos;
}

}  // namespace

ApiError ApiError::internal(std::string m, const QuorvaneError& cause) {
  if (out_of_space(cause)) return insufficient_storage(std::move(m));
  return internal(std::move(m));
}

ApiError ApiError::from(const QuorvaneError& error) {
  // Comes first, since a full disk reported as Io or Database would otherwise leave the switch as
  // a plain 500.
  if (out_of_space(error)) return insufficient_storage(error.display());
  switch (error.kind()) {
    case ErrorKind::Serialization: return bad_request(error.message());
    case ErrorKind::Auth: return unauthorized(error.message());
    case ErrorKind::Other:
      switch (error.hint()) {
        case ErrorHint::NotFound: return not_found(error.message());
        case ErrorHint::Invalid: return bad_request(error.message());
        case ErrorHint::Conflict: return conflict(error.message());
        case ErrorHint::Internal: return internal(error.message());
        case ErrorHint::Unspecified: return {kind_from_keywords(error.message()), error.message()};
      }
      return internal(error.message());
    case ErrorKind::Database:
    case ErrorKind::Io:
    case ErrorKind::Shell:
    case ErrorKind::ContentBlocked: return internal(error.display());
  }
  return internal(error.display());
}

void log_answer(std::string_view message, const ApiError& error, std::source_location where) {
  // Room for a whole database or gateway message; an id a request sent is cut short.
  constexpr std::size_t kErrorTextBytes = 4 * logging::kRequestTextBytes;
  const int status = error.status();
  std::vector<logging::Field> fields{{"error", logging::request_text(error.display(), kErrorTextBytes)}};
  // The split is by number, so a full disk (507) is logged as an error while a Conflict (409) goes
  // to the collapsed refusals.
  if (status >= 500) {
    logging::emit(logging::Level::Error, message, std::move(fields), where);
  } else {
    logging::refusal(logging::target_of(where.file_name()), logging::Level::Warn, message, std::move(fields));
  }
}

int ApiError::status() const { return info(kind).status; }
std::string_view ApiError::code() const { return info(kind).code; }
std::string ApiError::display() const { return fmt::format("{}: {}", info(kind).prefix, message); }

Response ApiError::into_response() const {
  // The ordered type keeps insertion order, so code is written before message.
  nlohmann::ordered_json body;
  body["error"]["code"] = std::string(code());
  body["error"]["message"] = message;
  return Response::json(status(), body);
}

}  // namespace quorvane::api::errors
