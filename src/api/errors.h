// The error every HTTP handler answers with, and its mapping from QuorvaneError.
//
// Nine kinds, each with one message. The wire form is {"error":{"code":…,"message":…}} with
// the kind's status; display() is "<kind prefix>: <message>" for log lines. from_error maps
// Serialization to BadRequest and Auth to Unauthorized (bare messages), an Other error by its
// hint when it carries one (a missing thing is only ever told by its not-found hint), else by
// the first of the keywords "invalid", "stale", "malformed" in its text, and every other kind to
// Internal with the full display text. A database or file write that failed for want of disk
// space (QuorvaneError::out_of_space, wrapped however often) is InsufficientStorage instead,
// 507 "DISK_FULL" with the same text: the user can mend it, which the page tells them. A
// handler that words an internal error from a cause's text passes the cause along
// (internal(m, cause)), so a full disk below stays one.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include "api/http.h"
#include "core/error.h"

namespace quorvane::api::errors {

enum class ApiErrorKind {
  NotFound,
  BadRequest,
  Internal,
  Unauthorized,
  ServiceUnavailable,
  NotImplemented,
  Forbidden,
  Conflict,
  InsufficientStorage
};

struct ApiError {
  ApiErrorKind kind;
  std::string message;

  static ApiError not_found(std::string m) { return {ApiErrorKind::NotFound, std::move(m)}; }
  static ApiError bad_request(std::string m) { return {ApiErrorKind::BadRequest, std::move(m)}; }
  static ApiError internal(std::string m) { return {ApiErrorKind::Internal, std::move(m)}; }
  // Internal, or InsufficientStorage when `cause` is out of space.
  static ApiError internal(std::string m, const QuorvaneError& cause);
  static ApiError unauthorized(std::string m) { return {ApiErrorKind::Unauthorized, std::move(m)}; }
  static ApiError service_unavailable(std::string m) { return {ApiErrorKind::ServiceUnavailable, std::move(m)}; }
  static ApiError not_implemented(std::string m) { return {ApiErrorKind::NotImplemented, std::move(m)}; }
  static ApiError forbidden(std::string m) { return {ApiErrorKind::Forbidden, std::move(m)}; }
  static ApiError conflict(std::string m) { return {ApiErrorKind::Conflict, std::move(m)}; }
  static ApiError insufficient_storage(std::string m) { return {ApiErrorKind::InsufficientStorage, std::move(m)}; }

  // The general mapping from an internal error.
  static ApiError from(const QuorvaneError& error);

  int status() const;
  std::string_view code() const;
  std::string display() const;
  Response into_response() const;

  bool operator==(const ApiError&) const = default;
};

// The one log line of a handler's error answer, under `message` (the handler's name) at the
// caller's place. A server error (5xx) is an error line; a refusal of the caller's request (4xx)
// is the caller's mistake, not the application's: a warning, collapsed with its repeats
// (logging::refusal). The error text is bounded, since it may quote what the request sent.
void log_answer(std::string_view message, const ApiError& error,
                std::source_location where = std::source_location::current());

// The answer of a handler that found a poisoned lock.
inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

}  // namespace quorvane::api::errors
