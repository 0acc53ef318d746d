// Node content that was stored as a JSON "envelope" of a scanned item, and its inner text.
//
// unwrap_envelope answers the inner text when the content, after leading white space, is one
// JSON object whose keys are all among "tree", "file", "preview", "content", "orm" and one of
// "preview", "content", "tree" (tried in this order) holds a string; a key holding another kind
// of value is passed over. Anything else (other keys, trailing text, arrays, plain text, the
// empty object) is not an envelope: the answer is absent and callers keep the content. It never
// fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::ingest::content_unwrap {

std::optional<std::string> unwrap_envelope(std::string_view content);

}  // namespace quorvane::ingest::content_unwrap
