// Text helpers of the session digest. Characters are counted as Unicode code points.
//
// truncate keeps the first `limit` characters and adds "…" when the text is longer.
// first_line is the text's first line (split at "\n", a "\r" before it dropped), trimmed of
// white space, then truncated. first_sentence cuts that line just after the first "." that a
// white-space character follows, then truncates. The stored fields are read with the readers the
// rest of the application uses, so the digest lists what the hooks hand over: render_tech_stack
// gives tech_stack_list::entry_lines (every stored form), render_constraints "- {}" per text
// constraint_list::parse_constraints reads (texts and the object form's "constraint"). Either
// gives "_None specified._" when there is nothing to list or the text is not the JSON it should
// be. Every line ends with "\n".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane::integrations::digest_format {

std::size_t char_count(std::string_view text);
std::string truncate(std::string_view text, std::size_t limit);
std::string first_line(std::string_view text, std::size_t limit);
std::string first_sentence(std::string_view text, std::size_t limit);
std::string render_tech_stack(std::string_view tech_stack_json);
std::string render_constraints(std::string_view constraints_json);

}  // namespace quorvane::integrations::digest_format
