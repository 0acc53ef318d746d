/*
 * Checks the text, kind and error code that a QuorvaneError carries, with the focus on
 * out_of_space. An error can be built with a SQLite or errno code, and because() passes that code
 * from a cause to its wrapper, so the outermost error can still answer. FileError answers the same
 * question and turns into a QuorvaneError through as_error().
 */
#include "core/error.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>

#include "core/atomic_write.h"

namespace quorvane {
namespace {

TEST(QuorvaneErrorTest, DisplayTextPerKind) {
  struct Case {
    QuorvaneError error;
    std::string display;
  };
  // The kinds put a prefix before the message, except other, whose message is shown bare.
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
  // The numeric code stays out of the debug text.
  EXPECT_EQ(QuorvaneError::database("y", 19).debug(), "Database(\"y\")");
  // SQLite keeps the primary code in the low byte of an extended one: 2067 is 8 * 256 + 19, so 19
  // comes back.
  EXPECT_EQ(QuorvaneError::database("y", 2067).sqlite_primary_code(), 19);
}

// A write refused for want of space is told by the code the failure came with, and an error
// made from another's text keeps it, however often it is wrapped; its own kind and text are
// the wrapper's.
TEST(QuorvaneErrorTest, AFullDiskIsToldByItsCodeAndKeptThroughWrapping) {
  struct Case {
    std::string label;
    QuorvaneError error;
    bool out_of_space;
  };
  const QuorvaneError full = QuorvaneError::database("database or disk is full", SQLITE_FULL);
  // The text plays no part: SQLite's own wording without the code gives false, while a bare x with
  // the code gives true. SQLITE_FULL | (1 << 8) is 13 + 256 = 269, whose low byte is still 13. EIO
  // and EACCES show that carrying an errno is not enough.
  const Case cases[] = {
      {"SQLite's full", full, true},
      {"SQLite's full, extended code", QuorvaneError::database("x", SQLITE_FULL | (1 << 8)), true},
      {"SQLite's I/O error", QuorvaneError::database("disk I/O error", SQLITE_IOERR_WRITE), false},
      {"SQLite's words without the code", QuorvaneError::database("database or disk is full"), false},
      {"no space left", QuorvaneError::io("x", ENOSPC), true},
      {"over quota", QuorvaneError::io("x", EDQUOT), true},
      {"another system error", QuorvaneError::io("x", EIO), false},
      {"wrapped once", QuorvaneError::internal("version log failed: x").because(full), true},
      {"wrapped twice", QuorvaneError::other("y").because(QuorvaneError::internal("x").because(full)), true},
      {"wrapped from a fault", QuorvaneError::internal("x").because(QuorvaneError::io("x", EIO)), false},
      {"a file's full disk", core::atomic_write::FileError::from_errno("/p/a", ENOSPC).as_error(), true},
      {"a file's other failure", core::atomic_write::FileError::from_errno("/p/a", EACCES).as_error(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.out_of_space(), c.out_of_space) << c.label;

  const QuorvaneError wrapped = QuorvaneError::internal("version log failed: database error: x").because(full);
  EXPECT_EQ(wrapped.kind(), ErrorKind::Other);
  // An internal error is set apart by its hint, not by its kind, and the cause's text is not added
  // to the message.
  EXPECT_EQ(wrapped.hint(), ErrorHint::Internal);
  EXPECT_EQ(wrapped.display(), "version log failed: database error: x");
  const auto file = core::atomic_write::FileError::from_errno("/p/a", ENOSPC);
  EXPECT_TRUE(file.out_of_space());
  EXPECT_EQ(file.as_error().display(), "I/O error: " + file.display());
}

}  // namespace
}  // namespace quorvane
