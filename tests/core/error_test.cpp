#include "core/error.h"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

TEST(QuorvaneErrorTest, DisplayTextPerKind) {
  struct Case {
    QuorvaneError error;
    std::string display;
  };
  const Case cases[] = {
      {QuorvaneError::database("no such table: x"), "database error: no such table: x"},
      {QuorvaneError::serialization("EOF while parsing"), "serialization error: EOF while parsing"},
      {QuorvaneError::io("permission denied"), "I/O error: permission denied"},
      {QuorvaneError::shell("window gone"), "shell error: window gone"},
      {QuorvaneError::auth("SessionExpired"), "auth error: SessionExpired"},
      {QuorvaneError::content_blocked("instruction override"), "Content rejected: instruction override"},
      {QuorvaneError::other("phase not found: 1"), "phase not found: 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.display);
}

TEST(QuorvaneErrorTest, DebugNamesTheKind) {
  EXPECT_EQ(QuorvaneError::other("x").debug(), "Other(\"x\")");
  EXPECT_EQ(QuorvaneError::database("y", 19).debug(), "Database(\"y\")");
  EXPECT_EQ(QuorvaneError::database("y", 2067).sqlite_primary_code(), 19);
}

}  // namespace
}  // namespace quorvane
