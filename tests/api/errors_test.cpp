#include "api/errors.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstring>

namespace quorvane::api::errors {
namespace {

TEST(ApiErrorTest, EveryKindHasItsStatusCodeAndBody) {
  struct Case {
    ApiError error;
    int status;
    std::string code;
    std::string display;
  };
  const Case cases[] = {
      {ApiError::not_found("x"), 404, "NOT_FOUND", "not found: x"},
      {ApiError::bad_request("x"), 400, "VALIDATION_ERROR", "bad request: x"},
      {ApiError::internal("x"), 500, "INTERNAL_ERROR", "internal error: x"},
      {ApiError::unauthorized("x"), 401, "UNAUTHORIZED", "unauthorized: x"},
      {ApiError::service_unavailable("x"), 503, "SERVICE_UNAVAILABLE", "service unavailable: x"},
      {ApiError::not_implemented("x"), 501, "NOT_IMPLEMENTED", "not implemented: x"},
      {ApiError::forbidden("x"), 403, "FORBIDDEN", "forbidden: x"},
      {ApiError::conflict("x"), 409, "CONFLICT", "conflict: x"},
      {ApiError::insufficient_storage("x"), 507, "DISK_FULL", "insufficient storage: x"},
  };
  for (const auto& c : cases) {
    Response response = c.error.into_response();
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(response.body, "{\"error\":{\"code\":\"" + c.code + "\",\"message\":\"x\"}}");
    EXPECT_EQ(c.error.display(), c.display);
  }
}

TEST(ApiErrorTest, MappingFromInternalErrors) {
  struct Case {
    QuorvaneError error;
    ApiError expected;
  };
  const Case cases[] = {
      {QuorvaneError::not_found("phase not found: 7"), ApiError::not_found("phase not found: 7")},
      // Missing is told by the error's kind: the words of an unhinted error never make a 404.
      {QuorvaneError::other("phase not found: 7"), ApiError::internal("phase not found: 7")},
      {QuorvaneError::other("invalid phase status 'x'"), ApiError::bad_request("invalid phase status 'x'")},
      {QuorvaneError::other("stale cursor"), ApiError::conflict("stale cursor")},
      {QuorvaneError::other("malformed glob 'a'"), ApiError::bad_request("malformed glob 'a'")},
      {QuorvaneError::other("invalid id: not found"), ApiError::bad_request("invalid id: not found")},
      // Keywords are case-sensitive.
      {QuorvaneError::other("Invalid thing"), ApiError::internal("Invalid thing")},
      {QuorvaneError::other("boom"), ApiError::internal("boom")},
      {QuorvaneError::database("disk I/O error"), ApiError::internal("database error: disk I/O error")},
      {QuorvaneError::io("denied"), ApiError::internal("I/O error: denied")},
      // A write refused for want of space is the user's to mend: told by SQLite's code, or by
      // the system's text for ENOSPC or EDQUOT in a file write's error.
      {QuorvaneError::database("database or disk is full", SQLITE_FULL),
       ApiError::insufficient_storage("database error: database or disk is full")},
      {QuorvaneError::database("database or disk is full"), ApiError::internal("database error: database or disk is full")},
      {QuorvaneError::database("disk I/O error", SQLITE_IOERR_WRITE), ApiError::internal("database error: disk I/O error")},
      {QuorvaneError::io(fmt::format("io error at \"/p/a.md\": {} (os error {})", std::strerror(ENOSPC), ENOSPC)),
       ApiError::insufficient_storage(fmt::format("I/O error: io error at \"/p/a.md\": {} (os error {})", std::strerror(ENOSPC), ENOSPC))},
      {QuorvaneError::io(std::strerror(EDQUOT)), ApiError::insufficient_storage(fmt::format("I/O error: {}", std::strerror(EDQUOT)))},
      {QuorvaneError::other(std::strerror(ENOSPC)), ApiError::internal(std::strerror(ENOSPC))},
      {QuorvaneError::io("io error at \"/p/a.md\": full", ENOSPC),
       ApiError::insufficient_storage("I/O error: io error at \"/p/a.md\": full")},
      {QuorvaneError::io("io error at \"/p/a.md\": broken", EIO), ApiError::internal("I/O error: io error at \"/p/a.md\": broken")},
      // An error worded from another keeps the cause's full disk, whatever layer wrapped it.
      {QuorvaneError::internal("version log failed: database error: database or disk is full")
           .because(QuorvaneError::database("database or disk is full", SQLITE_FULL)),
       ApiError::insufficient_storage("version log failed: database error: database or disk is full")},
      {QuorvaneError::internal("version log failed: database error: disk I/O error")
           .because(QuorvaneError::database("disk I/O error", SQLITE_IOERR_WRITE)),
       ApiError::internal("version log failed: database error: disk I/O error")},
      {QuorvaneError::content_blocked("override"), ApiError::internal("Content rejected: override")},
      {QuorvaneError::serialization("EOF"), ApiError::bad_request("EOF")},
      {QuorvaneError::auth("SessionExpired"), ApiError::unauthorized("SessionExpired")},
  };
  for (const auto& c : cases) EXPECT_EQ(ApiError::from(c.error), c.expected) << c.error;
}

// A handler that words its own internal error from a cause passes the cause: a full disk below
// stays one (507 with the handler's words), anything else is the handler's 500.
TEST(ApiErrorTest, AnInternalErrorWordedFromACauseKeepsItsFullDisk) {
  const QuorvaneError full = QuorvaneError::database("database or disk is full", SQLITE_FULL);
  const QuorvaneError broken = QuorvaneError::database("disk I/O error", SQLITE_IOERR_WRITE);
  EXPECT_EQ(ApiError::internal("update adapter: x", full), ApiError::insufficient_storage("update adapter: x"));
  EXPECT_EQ(ApiError::internal("update adapter: x", broken), ApiError::internal("update adapter: x"));
  EXPECT_EQ(ApiError::internal("update adapter: x", QuorvaneError::not_found("project not found: p")),
            ApiError::internal("update adapter: x"));
}

TEST(ApiErrorTest, HintedErrorsIgnoreWordsInsideUserText) {
  // A project named "invalid" must not turn a uniqueness conflict into a bad request.
  auto conflict = QuorvaneError::conflict("project name already in use: invalid");
  EXPECT_EQ(ApiError::from(conflict), ApiError::conflict("project name already in use: invalid"));
  auto missing = QuorvaneError::not_found("project not found: stale-invalid");
  EXPECT_EQ(ApiError::from(missing).kind, ApiErrorKind::NotFound);
  auto bad = QuorvaneError::invalid("name 'not found' is reserved");
  EXPECT_EQ(ApiError::from(bad).kind, ApiErrorKind::BadRequest);
  EXPECT_EQ(conflict.display(), "project name already in use: invalid");
  // A fault of our own stays a server error whatever the ids it quotes contain.
  auto self_edge = QuorvaneError::internal("self-edge rejected: same node (invalid-not-found-stale)");
  EXPECT_EQ(ApiError::from(self_edge), ApiError::internal("self-edge rejected: same node (invalid-not-found-stale)"));
  EXPECT_EQ(self_edge.kind(), ErrorKind::Other);
  EXPECT_EQ(self_edge.display(), "self-edge rejected: same node (invalid-not-found-stale)");
}

}  // namespace
}  // namespace quorvane::api::errors
