// Percent-decoding, the one reading of %XX escapes for every query and form the application
// reads (the API's query strings and paths, the sign-in callback).
//
// decode turns each "%" followed by two hexadecimal digits (either case) into that byte and,
// when `plus_is_space`, each "+" into a blank (form encoding); a "%" not followed by two
// hexadecimal digits stays as it is, and so does everything else. The result may hold any
// bytes: whether it must be UTF-8 is the caller's to decide.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::text::percent {

std::string decode(std::string_view text, bool plus_is_space);

}  // namespace quorvane::text::percent
