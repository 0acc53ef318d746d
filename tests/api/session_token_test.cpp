/*
 * Checks what callers of the session token functions get when there is nothing to refresh and when
 * a refresh fails. The first test runs both token operations on a state built over in-memory
 * databases. The second needs no state: it hands errors straight to the two failure mappers and
 * compares their answers row by row.
 */
#include "api/session_token.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::api::session_token {
namespace {

app::state::AppStateInit init_without_sign_in(bool with_auth_db) {
  app::state::AppStateInit init;
  init.db = *db::Connection::open_read_write(":memory:");
  init.version_db = *db::Connection::open_read_write(":memory:");
  // Left unset, this is the case without a token store; each ":memory:" open gives a separate,
  // empty database.
  if (with_auth_db) init.auth_db = *db::Connection::open_read_write(":memory:");
  init.local_api_token = std::string(64, 'a');
  init.data_dir = "/tmp/data";
  init.mcp_port = 4567;
  return init;
}

TEST(SessionTokenTest, TokenOperationsDoNothingWithoutStoreOrSignIn) {
  // Without a token store, and with one but sign-in not configured, both succeed empty-handed.
  for (bool with_auth_db : {false, true}) {
    auto state = app::state::make_state(init_without_sign_in(with_auth_db)).state;
    EXPECT_TRUE(ensure_valid_token(*state).has_value()) << with_auth_db;
    auto token = refresh_token_value(*state);
    // Two layers: the outer value says the call succeeded, the inner one whether a token exists.
    // The assertion guards the dereference below.
    ASSERT_TRUE(token.has_value()) << with_auth_db;
    EXPECT_FALSE(token->has_value()) << with_auth_db;
  }
}

TEST(SessionTokenTest, RefreshFailuresReachCallersAsTheirAnswers) {
  struct Case {
    QuorvaneError error;
    errors::ApiError ensure;
    errors::ApiError refresh;
  };
  // Kind and text both count. "SessionExpired" as an auth error is unauthorized from both mappers,
  // but as another kind only ensure says unauthorized, while refresh answers service unavailable.
  const Case cases[] = {
      {QuorvaneError::auth("SessionExpired"), errors::ApiError::unauthorized("auth error: SessionExpired"),
       errors::ApiError::unauthorized("SessionExpired")},
      // The provider is down: nobody is signed out, the caller tries again later.
      {QuorvaneError::auth("RefreshUnavailable"), errors::ApiError::service_unavailable("auth error: RefreshUnavailable"),
       errors::ApiError::service_unavailable("auth error: RefreshUnavailable")},
      {QuorvaneError::other("SessionExpired"), errors::ApiError::unauthorized("SessionExpired"),
       errors::ApiError::service_unavailable("SessionExpired")},
      {QuorvaneError::database("disk I/O error", 10), errors::ApiError::unauthorized("database error: disk I/O error"),
       errors::ApiError::service_unavailable("database error: disk I/O error")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ensure_failure_to_api(c.error), c.ensure) << c.error;
    EXPECT_EQ(refresh_failure_to_api(c.error), c.refresh) << c.error;
  }
}

}  // namespace
}  // namespace quorvane::api::session_token
