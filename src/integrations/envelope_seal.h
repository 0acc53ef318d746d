// What lets the hook client tell an envelope the application wrote for this user from one a
// repository committed beside hook commands like ours: every envelope file carries a seal, the
// HMAC-SHA256 under the user's hook secret (`~/.quorvane/hook.secret`, which no other account
// can read) of "quorvane-envelope\n<file name>\n<the envelope's compact JSON>", in lowercase hex,
// as the member kSealMember beside the envelope's own. The client prints the envelope without
// that member, and only when the seal checks out; a file with no valid seal is never printed,
// whether the application runs or not. The file name in the message keeps one envelope from
// standing in for another.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace quorvane::integrations::envelope_seal {

inline constexpr std::string_view kSealMember = "quorvane_seal";

// The user's hook secret as the hook client reads it: 64 lowercase hexadecimal characters in a
// regular file of the user's own that no other account may read or write; none otherwise.
std::optional<std::string> read_hook_secret();

// hex(HMAC-SHA256(secret, "quorvane-envelope\n<file_name>\n<payload>")).
std::string seal_of(std::string_view secret, std::string_view file_name, std::string_view payload);

// The envelope file's bytes: the envelope's compact JSON with its seal under `secret`. Without a
// secret, the envelope alone, which the client never prints. Serialization errors (text that is
// not UTF-8) fail.
Result<std::string> sealed_bytes(std::string_view file_name, const nlohmann::json& envelope,
                                 const std::optional<std::string>& secret);

}  // namespace quorvane::integrations::envelope_seal
