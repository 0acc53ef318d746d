// The 256-bit key that encrypts every stored token, kept in the user's keychain.
//
// get_or_create_key answers the key stored under the service "quorvane" and the account
// "auth-encryption-key", drawing 32 random bytes and storing them first when there is none. A
// failure to read is never taken for absence, so an existing key is never replaced; a stored item
// of another length than 32 bytes fails "keychain key has invalid length: expected 32, got {}" and
// stays as it is. Creation is serialised within the process (two callers that find no key end up
// with the one the first stored). Every error is of kind Auth.
// KeychainBackend is the seam: any table of the three operations plugs into
// get_or_create_key_with_backend in place of the system's keychain.
// How it does this, and why: NOTES.md beside this file ("Keychain").
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "core/error.h"

namespace quorvane::auth::keychain {

inline constexpr std::string_view kService = "quorvane";
inline constexpr std::string_view kAccount = "auth-encryption-key";
inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::string_view kKeyFileName = "auth-encryption-key";

using Key = std::array<uint8_t, kKeyBytes>;

struct KeychainBackend {
  // Creates the item or replaces its secret.
  std::function<Status(std::string_view service, std::string_view account, const Key& key)> store;
  // None when no item exists.
  std::function<Result<std::optional<Key>>(std::string_view service, std::string_view account)> retrieve;
  // Deleting an item that does not exist fails.
  std::function<Status(std::string_view service, std::string_view account)> delete_item;
};

// The system's keychain: the Secret Service, else the key file.
KeychainBackend os_keychain();
Status store_key_in_keychain(std::string_view service, std::string_view account, const Key& key);
Result<std::optional<Key>> retrieve_key_from_keychain(std::string_view service, std::string_view account);
Status delete_key_from_keychain(std::string_view service, std::string_view account);

Result<Key> get_or_create_key_with_backend(const KeychainBackend& backend, std::string_view service,
                                           std::string_view account);
Result<Key> get_or_create_key();

// The key in stored bytes, or the invalid-length error.
Result<Key> key_from_bytes(std::string_view bytes);

// Where the key lives when no Secret Service can keep it; none without a home directory.
std::optional<std::filesystem::path> key_file_path();

// The key-file warning is given once per process; this lets the next fallback give it again.
void rearm_key_file_warning();

}  // namespace quorvane::auth::keychain
