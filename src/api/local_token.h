// The local API token: the shared secret between the application and its own user interface.
//
// It lives in `local-api.token` of the home directory's `.quorvane` folder as 64 lowercase
// hexadecimal characters without a line end, and lasts one run: new_token_in writes a fresh one
// from 32 random bytes at every start, whatever the file held, so an address or token taken
// from an earlier run opens nothing. ensure_secret_file_in is for secrets that stay from one
// start to the next (the hook secret): it returns the valid secret found in the file
// (surrounding white space allowed; the file is then left untouched) or writes a fresh one.
// Every write leaves the folder at mode 0700 and the file at 0600, whoever created them, and
// goes through a private temporary file and a rename, so no reader ever sees a partial token.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quorvane::api::local_token {

inline constexpr const char* kTokenFileName = "local-api.token";

// Resolves `~/.quorvane` (home from $HOME, else the password database; none is the error
// "could not determine home directory"), creates it at 0700 when missing, then new_token_in.
Result<std::string> new_token();

// A new token for this run, written over whatever `dir/local-api.token` held (missing
// directories are created).
Result<std::string> new_token_in(const std::filesystem::path& dir);

// The same for any secret of this kind kept in `dir/file_name` (the hook secret, for one).
Result<std::string> ensure_secret_file_in(const std::filesystem::path& dir, std::string_view file_name);

}  // namespace quorvane::api::local_token
