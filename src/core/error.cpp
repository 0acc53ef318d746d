/*
 * Builds errors through factories that fix the kind, hint and SQLite code, and renders them as
 * text. The out-of-space mark is derived from a numeric code when the error is made, never from
 * its message, and because() carries it from one error to the next.
 */
#include "core/error.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cerrno>

namespace quorvane {

// The low byte of an extended code is its primary code, so every extended form of a primary code
// is judged alike. SQLITE_IOERR_WRITE is 778, and 778 & 0xff is 10 (SQLITE_IOERR), which is not
// full; an unknown code of 0 is not full either.
QuorvaneError QuorvaneError::database(std::string sqlite_message, int code) {
  // SQLite answers SQLITE_FULL whatever the file layer said: the file system's ENOSPC, or the
  // database's own page limit.
  const bool full = (code & 0xff) == SQLITE_FULL;
  return {ErrorKind::Database, std::move(sqlite_message), code, ErrorHint::Unspecified, full};
}
QuorvaneError QuorvaneError::serialization(std::string message) {
  return {ErrorKind::Serialization, std::move(message), 0};
}
// The system's number only decides the out-of-space mark and is not stored. The 0 passed on is the
// SQLite code, which an I/O error does not have.
QuorvaneError QuorvaneError::io(std::string message, int os_error) {
  return {ErrorKind::Io, std::move(message), 0, ErrorHint::Unspecified, is_out_of_space_errno(os_error)};
}
QuorvaneError QuorvaneError::shell(std::string message) {
  return {ErrorKind::Shell, std::move(message), 0};
}
QuorvaneError QuorvaneError::auth(std::string message) { return {ErrorKind::Auth, std::move(message), 0}; }
QuorvaneError QuorvaneError::content_blocked(std::string message) {
  return {ErrorKind::ContentBlocked, std::move(message), 0};
}
QuorvaneError QuorvaneError::other(std::string message) {
  return {ErrorKind::Other, std::move(message), 0};
}

// Differs from other() only in the hint: display() and debug() give the same text for both, but
// the two compare unequal.
QuorvaneError QuorvaneError::not_found(std::string message) {
  return {ErrorKind::Other, std::move(message), 0, ErrorHint::NotFound};
}
QuorvaneError QuorvaneError::invalid(std::string message) {
  return {ErrorKind::Other, std::move(message), 0, ErrorHint::Invalid};
}
QuorvaneError QuorvaneError::conflict(std::string message) {
  return {ErrorKind::Other, std::move(message), 0, ErrorHint::Conflict};
}
QuorvaneError QuorvaneError::internal(std::string message) {
  return {ErrorKind::Other, std::move(message), 0, ErrorHint::Internal};
}

// Needs an expiring error, such as a factory's result. The mark can be gained here but not lost,
// and the cause's kind, hint and code are not taken over.
QuorvaneError QuorvaneError::because(const QuorvaneError& cause) && {
  out_of_space_ = out_of_space_ || cause.out_of_space_;
  return std::move(*this);
}

bool is_out_of_space_errno(int error_number) { return error_number == ENOSPC || error_number == EDQUOT; }

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Database: return "Database";
    case ErrorKind::Serialization: return "Serialization";
    case ErrorKind::Io: return "Io";
    case ErrorKind::Shell: return "Shell";
    case ErrorKind::Auth: return "Auth";
    case ErrorKind::ContentBlocked: return "ContentBlocked";
    case ErrorKind::Other: return "Other";
  }
  // Reached only by a value outside the enumeration. Without a default label in the switch,
  // compilers can warn when a new kind is not handled.
  return "Other";
}

std::string QuorvaneError::display() const {
  switch (kind_) {
    case ErrorKind::Database: return fmt::format("database error: {}", message_);
    case ErrorKind::Serialization: return fmt::format("serialization error: {}", message_);
    case ErrorKind::Io: return fmt::format("I/O error: {}", message_);
    case ErrorKind::Shell: return fmt::format("shell error: {}", message_);
    case ErrorKind::Auth: return fmt::format("auth error: {}", message_);
    case ErrorKind::ContentBlocked: return fmt::format("Content rejected: {}", message_);
    case ErrorKind::Other: return message_;
  }
  return message_;
}

std::string QuorvaneError::debug() const {
  // The {:?} format quotes and escapes the message, so a line break in it shows as \n and the text
  // stays on one line.
  return fmt::format("{}({:?})", error_kind_name(kind_), message_);
}

std::ostream& operator<<(std::ostream& out, const QuorvaneError& error) { return out << error.debug(); }

}  // namespace quorvane
