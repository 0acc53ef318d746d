#include "core/error.h"

#include <fmt/format.h>

namespace quorvane {

QuorvaneError QuorvaneError::database(std::string sqlite_message, int code) {
  return {ErrorKind::Database, std::move(sqlite_message), code};
}
QuorvaneError QuorvaneError::serialization(std::string message) {
  return {ErrorKind::Serialization, std::move(message), 0};
}
QuorvaneError QuorvaneError::io(std::string message) { return {ErrorKind::Io, std::move(message), 0}; }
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
  return fmt::format("{}({:?})", error_kind_name(kind_), message_);
}

std::ostream& operator<<(std::ostream& out, const QuorvaneError& error) { return out << error.debug(); }

}  // namespace quorvane
