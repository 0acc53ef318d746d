// The error of every internal function and the result type that carries it.
//
// QuorvaneError has seven kinds. Database, Serialization, Io and Shell wrap the text of a
// library's or the operating system's error; Auth, ContentBlocked and Other carry a message.
// "Not found" failures are Other errors made by not_found(): is_not_found() tells them, never
// their words. display() gives the one-line text users and logs see; message() the bare
// carried or wrapped text.
//
// A write refused for want of space (SQLite's SQLITE_FULL, the system's ENOSPC or EDQUOT) is the
// user's to mend, not a fault of ours, and a caller far above must still tell it: out_of_space()
// says so, and an error made from another's text keeps it through because().
#pragma once

#include <expected>
#include <ostream>
#include <string>
#include <string_view>

namespace quorvane {

enum class ErrorKind { Database, Serialization, Io, Shell, Auth, ContentBlocked, Other };

// What an Other error means for a client, when the code that raised it knows. Errors that
// name user-supplied text (a project name, a glob) carry it, so the answer's status never
// depends on words inside that text. Internal pins a fault of our own to a server error even
// when its text quotes ids or names. Unspecified falls back to the message keyword rule.
enum class ErrorHint { Unspecified, NotFound, Invalid, Conflict, Internal };

class QuorvaneError {
 public:
  // `code` is SQLite's extended result code of the failure (0 when unknown).
  static QuorvaneError database(std::string sqlite_message, int code = 0);
  static QuorvaneError serialization(std::string message);
  // `os_error` is the system's error number of the failure (0 when unknown).
  static QuorvaneError io(std::string message, int os_error = 0);
  static QuorvaneError shell(std::string message);
  static QuorvaneError auth(std::string message);
  static QuorvaneError content_blocked(std::string message);
  static QuorvaneError other(std::string message);
  // Other errors whose meaning is fixed where they arise.
  static QuorvaneError not_found(std::string message);
  static QuorvaneError invalid(std::string message);
  static QuorvaneError conflict(std::string message);
  static QuorvaneError internal(std::string message);

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  ErrorHint hint() const { return hint_; }
  // Made by not_found(): what was asked for does not exist.
  bool is_not_found() const { return kind_ == ErrorKind::Other && hint_ == ErrorHint::NotFound; }
  int sqlite_code() const { return sqlite_code_; }
  // SQLite's primary result code (the low byte of the extended code).
  int sqlite_primary_code() const { return sqlite_code_ & 0xff; }
  // A write refused for want of space, here or in the error this one was made from.
  bool out_of_space() const { return out_of_space_; }

  // This error, made from `cause`'s text: out of space when the cause is.
  QuorvaneError because(const QuorvaneError& cause) &&;

  // "database error: {}", "serialization error: {}", "I/O error: {}", "shell error: {}",
  // "auth error: {}", "Content rejected: {}", or the bare text for Other.
  std::string display() const;
  // The kind's name with the wrapped value in parentheses, e.g. Other("x").
  std::string debug() const;

  bool operator==(const QuorvaneError&) const = default;

 private:
  QuorvaneError(ErrorKind kind, std::string message, int code, ErrorHint hint = ErrorHint::Unspecified,
                bool out_of_space = false)
      : kind_(kind), message_(std::move(message)), sqlite_code_(code), hint_(hint), out_of_space_(out_of_space) {}

  ErrorKind kind_;
  std::string message_;
  int sqlite_code_ = 0;
  ErrorHint hint_ = ErrorHint::Unspecified;
  bool out_of_space_ = false;
};

// Whether the system's error number says a write found no room: ENOSPC, or EDQUOT (the user's
// quota spent).
bool is_out_of_space_errno(int error_number);

std::string_view error_kind_name(ErrorKind kind);
std::ostream& operator<<(std::ostream& out, const QuorvaneError& error);

template <typename T>
using Result = std::expected<T, QuorvaneError>;
using Status = Result<void>;

inline std::unexpected<QuorvaneError> fail(QuorvaneError error) {
  return std::unexpected<QuorvaneError>(std::move(error));
}
inline std::unexpected<QuorvaneError> fail_other(std::string message) {
  return fail(QuorvaneError::other(std::move(message)));
}

}  // namespace quorvane
