/*
 * Parses JSON text under a nesting limit, refusing repeated member names where the caller asks for
 * it. The library's parser sends its events to a wrapper, which checks them and passes them on to
 * an inner handler that either builds the document or discards everything. The first refusal ends
 * the parse and stays in the wrapper, from where it becomes the result. Callers get it whole or as
 * its text alone, depending on the entry point.
 */
#include "core/strict_json.h"

#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

namespace quorvane::core::strict_json {

namespace {

using nlohmann::json;

// The library's message without its "[json.exception.…] " tag and the "; last read: …" excerpt.
std::string syntax_reason(std::string text) {
  // "[json.exception.parse_error.101] parse error at ..." becomes "parse error at ...": the 2
  // covers the bracket and the space.
  if (text.starts_with("[json.exception.")) {
    if (auto close = text.find("] "); close != std::string::npos) text.erase(0, close + 2);
  }
  // Cuts to the end of the message, so anything the library adds after the excerpt goes too.
  if (auto last = text.find("; last read:"); last != std::string::npos) text.erase(last);
  return text;
}

// Counts nesting (and, when asked, member names per object) around a handler of the library's
// SAX interface, and stops the parse at the first refusal.
template <typename Inner>
class LimitedSax {
 public:
  LimitedSax(Inner& inner, bool refuse_duplicates) : inner_(inner), refuse_duplicates_(refuse_duplicates) {}

  bool null() { return inner_.null(); }
  bool boolean(bool v) { return inner_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return inner_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return inner_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) { return inner_.number_float(v, s); }
  bool string(json::string_t& v) { return inner_.string(v); }
  bool binary(json::binary_t& v) { return inner_.binary(v); }

  bool start_object(std::size_t size) {
    if (!enter()) return false;
    // One set per open object, dropped again in end_object. Arrays add none, so the last set
    // belongs to the innermost open object even from inside an array.
    if (refuse_duplicates_) keys_.emplace_back();
    return inner_.start_object(size);
  }
  bool key(json::string_t& name) {
    // {"a":{"a":1}} passes because each object has its own set; {"a":1,"a":2} stops at the second
    // name, before the inner handler sees it.
    if (refuse_duplicates_ && !keys_.back().insert(name).second) {
      error_ = Refusal{Refusal::Kind::Duplicate, fmt::format("duplicate field `{}`", name)};
      return false;
    }
    return inner_.key(name);
  }
  bool end_object() {
    if (refuse_duplicates_) keys_.pop_back();
    --depth_;
    return inner_.end_object();
  }
  bool start_array(std::size_t size) {
    if (!enter()) return false;
    return inner_.start_array(size);
  }
  bool end_array() {
    --depth_;
    return inner_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = Refusal{Refusal::Kind::Syntax, syntax_reason(ex.what())};
    return false;
  }

  const std::optional<Refusal>& error() const { return error_; }

 private:
  bool enter() {
    // Objects and arrays share this count. A container at exactly kMaxDepth is accepted and the
    // next one inside it is refused, before the inner handler hears of it.
    if (++depth_ > kMaxDepth) {
      error_ = Refusal{Refusal::Kind::Depth, fmt::format("nesting deeper than {} levels", kMaxDepth)};
      return false;
    }
    return true;
  }

  Inner& inner_;
  const bool refuse_duplicates_;
  std::size_t depth_ = 0;
  std::vector<std::set<std::string>> keys_;
  std::optional<Refusal> error_;
};

// Takes every event and builds nothing.
struct NoValue {
  // Answering true keeps the parse going, so only the wrapper's limits or the syntax can end it.
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(json::string_t&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

template <typename Inner>
std::optional<Refusal> run(std::string_view text, Inner& inner, bool refuse_duplicates) {
  LimitedSax<Inner> sax(inner, refuse_duplicates);
  bool ok = false;
  try {
    // Strict means that text after the first complete value is an error; comments are errors as
    // well.
    ok = json::sax_parse(text.begin(), text.end(), &sax, json::input_format_t::json, /*strict=*/true,
                         /*ignore_comments=*/false);
  } catch (const std::exception& error) {
    // Only sizes beyond what memory holds throw here.
    return Refusal{Refusal::Kind::Syntax, syntax_reason(error.what())};
  }
  // The wrapper's own refusal comes first because it says why the parse stopped; the general
  // message covers a failure that left none.
  if (sax.error()) return sax.error();
  if (!ok) return Refusal{Refusal::Kind::Syntax, "invalid JSON text"};
  return std::nullopt;
}

std::expected<json, Refusal> parse(std::string_view text, bool refuse_duplicates) {
  json document;
  // The builder fills the document by reference while events arrive, so after a refusal it may be
  // half built and is dropped.
  nlohmann::detail::json_sax_dom_parser<json> builder(document, /*allow_exceptions_=*/false);
  if (auto error = run(text, builder, refuse_duplicates)) return std::unexpected(std::move(*error));
  return document;
}

std::expected<json, std::string> text_only(std::expected<json, Refusal> parsed) {
  if (!parsed) return std::unexpected(std::move(parsed.error().text));
  return std::move(*parsed);
}

}  // namespace

// A repeated member name is accepted here, and the last value given for it is the one kept.
std::expected<json, std::string> parse_untrusted(std::string_view text) { return text_only(parse(text, false)); }

std::expected<json, std::string> parse_without_duplicates(std::string_view text) { return text_only(parse(text, true)); }

std::expected<json, Refusal> parse_strict(std::string_view text) { return parse(text, true); }

// Applies the same depth and syntax rules as parse_untrusted, without the memory for a document.
bool accept_untrusted(std::string_view text) {
  NoValue nothing;
  return !run(text, nothing, false).has_value();
}

}  // namespace quorvane::core::strict_json
