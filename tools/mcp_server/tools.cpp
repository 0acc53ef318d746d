/*
 * Turns a tool call from an MCP client into one HTTP request to the application, and the
 * application's answer into the text the client gets. A table of tool specs, built once, describes
 * the tools to clients, and the input schemas in it are the same ones the arguments are checked
 * against. A call passes through build_call, which checks the arguments and yields an AppCall,
 * then call_application, which sends it over loopback, then outcome_of, which words the result
 * with the help of that same AppCall. When the context carries a hand-over, call_application may
 * run twice for one request: once to start it, once to collect its answer.
 */
#include "mcp_server/tools.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <limits>
#include <variant>

#include <fmt/format.h>

#include "core/strict_json.h"

namespace quorvane::mcp_server {

using nlohmann::json;

namespace {

// Counted in bytes, and applied where answer_message falls back to the raw body; a message found
// in the error object is passed on whole.
constexpr std::size_t kMessageLimit = 2000;

// `properties` is written even when it is empty, and check_arguments relies on that: it reads the
// key through a const json, where operator[] inserts nothing and needs the key to exist. Nothing
// is said about further properties, so a schema built here admits fields it does not name.
json object_schema(json properties, std::vector<std::string> required = {}) {
  json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  // Left out rather than written as an empty array, so code reading a schema must take an absent
  // `required` as "none": check_arguments and without_empty_optionals both ask for it with an
  // empty array as the default.
  if (!required.empty()) schema["required"] = required;
  return schema;
}

// Every text argument is bounded: a query value travels in the request line, whose size the
// application limits, and no body may outgrow what the application reads.
json string_property(std::string_view description, std::size_t max_length, std::size_t min_length = 0) {
  json property = {{"type", "string"}, {"description", description}, {"maxLength", max_length}};
  // Zero means no lower bound, and check_arguments reads an absent minLength as 0 again. A minimum
  // of 1 is what makes a required text refuse the empty string.
  if (min_length > 0) property["minLength"] = min_length;
  return property;
}

// The doubled braces matter: a list holding one pair becomes the object {"type": "string"}, while
// the pair alone would become the array ["type", "string"].
json typed(std::string_view type) { return {{"type", type}}; }
// Gives {"type": ["string", "null"]}. This form suits output schemas only: check_arguments reads
// an input property's `type` as a single string, and converting an array to one throws.
json nullable(std::string_view type) { return {{"type", json::array({type, "null"})}}; }

// What the tool does to the project, as clients read it to tell the reading tools from the
// writing ones. None reaches beyond the project and Quorvane.
json annotations(std::string_view title, bool read_only, bool idempotent) {
  return {{"title", title},
          {"readOnlyHint", read_only},
          {"destructiveHint", false},
          {"idempotentHint", idempotent},
          {"openWorldHint", false}};
}
// Calling a reading tool again changes nothing, so it counts as idempotent too; the tools that
// write call annotations directly and decide that flag one by one.
json reading(std::string_view title) { return annotations(title, true, true); }

// The argument bounds, in characters as a schema counts them. A path is at most PATH_MAX; a
// cursor is a timestamp and an id. Where the application bounds a text in bytes, the bound here
// is that byte limit / 4 (a character is at most 4 bytes in UTF-8), so every text the schema
// admits is taken: a decision of 10,000 bytes, its rationale and alternatives of 50,000 each,
// and an intent of 4,096 (the application keeps no more of it, and refuses a single word longer).
// The application's limits stay byte limits: a stored decision remains one that its own edit
// route, counting bytes, takes back unchanged.
constexpr std::size_t kMaxScope = 4096;
constexpr std::size_t kMaxCursor = 1024;
constexpr std::size_t kMaxId = 256;
constexpr std::size_t kMaxDescription = 4096 / 4;
// 2500 characters here and 12500 for the rationale below. The description of quorvane_log_decision
// states both numbers as plain text, so a change to either limit must be made there as well.
constexpr std::size_t kMaxDecision = 10'000 / 4;
constexpr std::size_t kMaxRationale = 50'000 / 4;

// Only `id` and `name` are required, so a record that lacks other fields still fits. `tech_stack`,
// `constraints` and `non_goals` are typed as strings because they carry JSON held as text, not
// nested values.
json project_schema() {
  return object_schema({{"id", typed("string")},
                        {"name", typed("string")},
                        {"description", typed("string")},
                        {"goal_statement", typed("string")},
                        {"tech_stack", typed("string")},
                        {"constraints", typed("string")},
                        {"non_goals", typed("string")},
                        {"agent_adapter_id", typed("string")},
                        {"active_task_id", nullable("string")},
                        {"report_hook_enabled", typed("boolean")},
                        {"created_at", typed("string")},
                        {"updated_at", typed("string")}},
                       {"id", "name"});
}

// Returns the bare property map, not a schema, because its two users wrap it differently:
// quorvane_list_decisions makes it the item schema of `data` with nothing required, while
// quorvane_log_decision requires the id, the two main texts and the creation time. A field added
// here shows up in both.
json decision_properties() {
  return {{"id", typed("string")},
          {"project_id", typed("string")},
          {"task_id", nullable("string")},
          {"decision", typed("string")},
          {"rationale", typed("string")},
          {"alternatives_considered", typed("string")},
          {"made_by", typed("string")},
          {"agent_name", nullable("string")},
          {"created_at", typed("string")},
          {"forbids", typed("string")}};
}

// The entries are positional: name, title, description, input schema, annotations, output schema.
// The title is written twice, once as a field and once inside the annotations, and the two must be
// kept equal by hand. A name is repeated as a literal in build_call and, for the writing tools, in
// after_timeout, so renaming a tool means changing those too. An empty object schema, as for
// `project_map`, accepts a value of any kind.
std::vector<ToolSpec> make_specs() {
  return {
      {"quorvane_get_project_context", "Get project context",
       "Reads the stored record of your project: id, name, description, goal statement, tech stack (a JSON object "
       "held as text), constraints and non-goals (JSON arrays held as text), agent adapter, active task id, "
       "report-hook flag and timestamps. Use it to learn what the project is for and what it must not do.",
       object_schema(json::object()), reading("Get project context"), project_schema()},
      {"quorvane_list_decisions", "List decisions",
       "Lists your project's recorded decisions, newest first, one page at a time: {\"data\": the decisions, each "
       "with id, project_id, task_id, decision, rationale, alternatives_considered, made_by (\"user\" or "
       "\"agent\"), agent_name, created_at and forbids (a JSON array of path globs held as text), "
       "\"next_cursor\": pass it as `after` to read the next page, or null, \"has_more\": whether more follow}. "
       "Check them before making a choice the project may already have settled.",
       object_schema({{"limit",
                       {{"type", "integer"},
                        {"minimum", 1},
                        {"maximum", 500},
                        {"description", "How many decisions to return (default 100)."}}},
                      {"after", string_property("The next_cursor of the previous page, to read the next one; empty or "
                                                "absent: the first page.",
                                                kMaxCursor)}}),
       reading("List decisions"),
       object_schema({{"data", {{"type", "array"}, {"items", object_schema(decision_properties())}}},
                      {"next_cursor", nullable("string")},
                      {"has_more", typed("boolean")}},
                     {"data", "next_cursor", "has_more"})},
      {"quorvane_get_architecture", "Get architecture",
       "Reads your project's architecture overview as the user wrote it in Quorvane: {\"content\": the text, empty "
       "when none is written, \"updated_at\": when it last changed, or null}.",
       object_schema(json::object()), reading("Get architecture"),
       object_schema({{"content", typed("string")}, {"updated_at", nullable("string")}}, {"content", "updated_at"})},
      {"quorvane_declare_intent", "Declare intent",
       "Declares what the current agent session is about to do, so the context it receives fits the work, and "
       "answers the project map with ranked starting points: the context nodes that best fit the work, then the "
       "code they govern, and `scope_names`, the project's scope names. A description that is one of those names "
       "declares that scope: edits elsewhere are flagged as drift. Any other description covers the files, "
       "folders and scope names its words name (\"fix the parser in src/parse.ts\"). Call it when a new task "
       "begins, before exploring files by hand, and pass your Quorvane session id (given when your session "
       "started) as `session_id`.",
       object_schema({{"description", string_property("A scope name of the project (see `scope_names` in the answer), "
                                                       "or what the user asked for in their words, naming the "
                                                       "files or folders it is about.",
                                                       kMaxDescription, 1)},
                      {"session_id", string_property("Your Quorvane session id, as told when your session started "
                                                     "(\"Your Quorvane session id is ...\"). Always pass it: "
                                                     "without it (or empty), the call is refused whenever Quorvane "
                                                     "cannot tell for certain which open session is yours.",
                                                     kMaxId)}},
                     {"description"}),
       // It sets the session's declared scope (starting a session when there is none): the same
       // description again changes nothing more.
       annotations("Declare intent", false, true),
       object_schema({{"declared_scope", typed("string")},
                      {"project_map", json::object()},
                      {"resolved_node_count", typed("integer")},
                      {"scope_names", typed("array")},
                      {"session_id", typed("string")},
                      {"suggested_starts", typed("array")}},
                     {"declared_scope", "resolved_node_count", "session_id", "suggested_starts"})},
      {"quorvane_check_constraint", "Check constraints",
       "Lists the active rules, specs and standards that govern a file or a scope of your project, with their full "
       "text: {\"rules\": [...], \"specs\": [...], \"standards\": [...]}. For a file: the nodes whose file "
       "mappings match its path, the nodes of their scopes, the project-wide nodes, and the nodes any of these "
       "depends on or is depended on by. For a scope name such as \"auth-login\": the project-wide nodes and the nodes "
       "of that scope and of the scopes it lies under (\"auth\"). Check them before changing that place.",
       object_schema({{"scope", string_property("A file: \"file:\" followed by its path, or a path holding a \"/\"; "
                                                "relative to the project's root, or absolute inside it (a path outside "
                                                "the project gets the project-wide nodes only). Or a scope name: a "
                                                "domain or a domain-feature name such as \"auth-login\".",
                                                kMaxScope, 1)}},
                     {"scope"}),
       reading("Check constraints"),
       object_schema({{"rules", typed("array")}, {"specs", typed("array")}, {"standards", typed("array")}},
                     {"rules", "specs", "standards"})},
      {"quorvane_log_decision", "Log decision",
       "Records a decision just made in your project, with its rationale, in the project's decision log, and "
       "answers the stored decision with its id and created_at (made_by \"agent\" unless given; forbids starts "
       "as \"[]\"). The decision may hold at most 2500 characters, the rationale and the alternatives at most "
       "12500 each; a task_id must name a task of your project.",
       object_schema({{"decision", string_property("The decision.", kMaxDecision, 1)},
                      {"rationale", string_property("Why it was made.", kMaxRationale, 1)},
                      {"alternatives_considered", string_property("What else was considered.", kMaxRationale)},
                      {"task_id", string_property("The task it belongs to.", kMaxId)},
                      {"made_by",
                       {{"type", "string"},
                        {"enum", {"agent", "user"}},
                        {"description", "Who made it: \"agent\" (the default) or \"user\" (the user decided it)."}}},
                      {"agent_name", string_property("The agent's name.", kMaxId)}},
                     {"decision", "rationale"}),
       // Each call adds another decision to the log.
       annotations("Log decision", false, false),
       object_schema(decision_properties(), {"id", "decision", "rationale", "created_at"})},
      {"quorvane_get_active_ticket", "Get active ticket",
       "Reads the task your project is working on now: {\"task\": the task with its name, status, spec, "
       "constraints, acceptance criteria and context dependencies}, or {\"task\": null} when no ticket is set.",
       object_schema(json::object()), reading("Get active ticket"),
       object_schema({{"task", nullable("object")}}, {"task"})},
      {"quorvane_run_drift_check", "Run drift check",
       "Compares your project's repository with its spec (tech stack, constraints, non-goals, active phase) and "
       "recorded decisions, stores the result and answers the drift report: {\"id\", \"entries\": findings at or "
       "above the project's drift threshold, each with kind, severity, summary, evidence and spec_ref, "
       "\"diagnostics\", \"coverage\"}. A project with no folder connected has nothing to check: that is a tool "
       "error.",
       object_schema(json::object()),
       // Each call stores another report; the repository is only read.
       annotations("Run drift check", false, false),
       object_schema({{"id", nullable("string")},
                      {"project_id", typed("string")},
                      {"generated_at", typed("string")},
                      {"entries", typed("array")},
                      {"diagnostics", typed("array")},
                      {"coverage", typed("object")}},
                     {"id", "entries"})},
  };
}

// Code points in valid UTF-8 (the JSON reader admits no other): what a schema's maxLength counts.
std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  // A UTF-8 continuation byte has the form 10xxxxxx, so masking it with 0xC0 gives 0x80; any other
  // byte starts a character. "é" is C3 A9: C3 is counted, A9 is not, and the length is 1.
  for (unsigned char c : text) count += (c & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

// The integer a JSON number stands for: an integral number written in any form ("100", "1e2",
// "5.0"), as JSON Schema counts it; none for a fraction or anything else. One outside what
// int64 holds is reported as out of range rather than wrapped.
struct IntegerValue {
  // True for a whole number even when int64 cannot hold it, so that check_arguments can answer
  // with the permitted range instead of saying that the value is no integer.
  bool integral = false;
  bool in_range = false;
  // Meaningful only when `in_range` is true; otherwise it stays 0, which must not be taken for the
  // argument's value.
  int64_t value = 0;
};

IntegerValue integer_value(const json& value) {
  // nlohmann reports an unsigned number as an integer too, so that kind has to be excluded here
  // and handled below, where its upper range is tested before the conversion. Its parser stores a
  // plain 100 as unsigned, so this line serves negative numbers and signed values set from code.
  if (value.is_number_integer() && !value.is_number_unsigned()) return {true, true, value.get<int64_t>()};
  if (value.is_number_unsigned()) {
    const auto unsigned_value = value.get<uint64_t>();
    if (unsigned_value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return {true, false, 0};
    return {true, true, static_cast<int64_t>(unsigned_value)};
  }
  if (!value.is_number_float()) return {};
  const double number = value.get<double>();
  // The finiteness test is needed because trunc leaves an infinity unchanged, which would then
  // pass for a whole number. 1e2 arrives as 100.0 and goes on; 2.5 truncates to 2.0, differs, and
  // is no integer.
  if (!std::isfinite(number) || std::trunc(number) != number) return {};
  // 2^63 is the first double past int64's range.
  if (number >= 9223372036854775808.0 || number < -9223372036854775808.0) return {true, false, 0};
  // The range test has to come first, since converting a double outside int64's range is undefined
  // behaviour. The lower bound itself is admitted: -2^63 is exactly representable both as a double
  // and as an int64.
  return {true, true, static_cast<int64_t>(number)};
}

// Empty when the arguments fit the schema.
std::string check_arguments(const ToolSpec& spec, const json& arguments) {
  if (!arguments.is_object()) return "arguments must be an object";
  // An explicit null counts as missing here and as not given in the loop below, so a null is
  // refused for a required argument and ignored for an optional one.
  for (const auto& name : spec.input_schema.value("required", json::array())) {
    auto it = arguments.find(name.get<std::string>());
    if (it == arguments.end() || it->is_null()) return fmt::format("missing required argument `{}`", name.get<std::string>());
  }
  // The loop walks the schema, not the arguments, so an argument the schema does not name is
  // neither checked nor refused; build_call reads arguments by name and leaves such a one unused.
  for (const auto& [name, property] : spec.input_schema["properties"].items()) {
    auto it = arguments.find(name);
    if (it == arguments.end() || it->is_null()) continue;
    // The input schemas use "string" and "integer". A property of another type would get no check
    // beyond the required one, so introducing one means adding its branch here.
    const std::string type = property["type"];
    if (type == "string") {
      if (!it->is_string()) return fmt::format("argument `{}` must be a string", name);
      const std::size_t length = code_points(it->get_ref<const std::string&>());
      // The wording fits because the largest minLength in the table is 1; a higher minimum would
      // need a message that names the number.
      if (length < property.value("minLength", std::size_t{0})) return fmt::format("argument `{}` must not be empty", name);
      if (property.contains("maxLength") && length > property["maxLength"].get<std::size_t>()) {
        return fmt::format("argument `{}` must be at most {} characters long (it has {})", name,
                           property["maxLength"].get<std::size_t>(), length);
      }
      // The permitted values are listed in their JSON form, quotes included: `made_by` given as
      // "admin" yields: argument `made_by` must be "agent" or "user".
      if (auto allowed = property.find("enum"); allowed != property.end()) {
        if (std::find(allowed->begin(), allowed->end(), *it) == allowed->end()) {
          std::string listed;
          for (const auto& value : *allowed) listed += (listed.empty() ? "" : " or ") + value.dump();
          return fmt::format("argument `{}` must be {}", name, listed);
        }
      }
    }
    if (type == "integer") {
      // Going through integer_value lets 5e2 pass as 500, while "100" in quotes is refused because
      // it is a string.
      const IntegerValue integer = integer_value(*it);
      if (!integer.integral) return fmt::format("argument `{}` must be an integer", name);
      // A missing bound falls back to the end of int64's range, so the comparison and the message
      // below need no special case.
      const int64_t minimum = property.value("minimum", std::numeric_limits<int64_t>::min());
      const int64_t maximum = property.value("maximum", std::numeric_limits<int64_t>::max());
      // `in_range` is tested first because `value` is 0 for a number int64 cannot hold, and 0
      // could lie within the bounds. A `limit` of 0 or of 501 gets "must be an integer from 1 to
      // 500".
      if (!integer.in_range || integer.value < minimum || integer.value > maximum) {
        return fmt::format("argument `{}` must be an integer from {} to {}", name, minimum, maximum);
      }
    }
  }
  return {};
}

// The arguments with every empty text an optional argument holds left out: an empty optional
// text means "not given" (an empty session id, task id or cursor names nothing), so a client
// that fills every field of the schema gets what leaving them out gives.
json without_empty_optionals(const ToolSpec& spec, const json& arguments) {
  // Anything that is not an object passes through unchanged, so that check_arguments, which runs
  // next, can report it.
  if (!arguments.is_object()) return arguments;
  const json required = spec.input_schema.value("required", json::array());
  json out = json::object();
  for (const auto& [name, value] : arguments.items()) {
    const bool optional = std::find(required.begin(), required.end(), name) == required.end();
    // A required text is kept even when empty, so the client is told that it must not be empty
    // rather than that it is missing. Nulls are kept as well, and later steps treat them as
    // absent.
    if (optional && value.is_string() && value.get_ref<const std::string&>().empty()) continue;
    out[name] = value;
  }
  return out;
}

// Gives nothing for an argument that is absent, null or not a string. After check_arguments has
// passed, a required text is sure to be there, which is what lets build_call dereference the
// result without a test.
std::optional<std::string> text_argument(const json& arguments, const std::string& name) {
  auto it = arguments.find(name);
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// `path` is relative to the prefix call_application puts before it, while `route` is the full
// route name used in messages to the agent; the two are written separately and must name the same
// endpoint.
AppCall get(std::string path, std::string route) { return AppCall{"GET", std::move(path), {}, std::nullopt, std::move(route)}; }

AppCall post(std::string path, json body, std::string route) {
  return AppCall{"POST", std::move(path), {}, std::move(body), std::move(route)};
}

// The name goes in as it stands, so it must be a literal that needs no encoding. The value is
// encoded because an `&` or `=` in it would otherwise begin another parameter: "a&b" becomes
// "a%26b".
void add_query(std::string& query, std::string_view name, std::string_view value) {
  if (!query.empty()) query += '&';
  query += fmt::format("{}={}", name, percent_encode(value));
}

// The error message an error answer carries: its `error.message` (or a text `error`), else
// the start of its body.
std::string answer_message(const std::string& body) {
  // A body that does not parse becomes a null json, which is no object, so it ends at the raw text
  // below. The same happens to an object whose `error` holds no text.
  auto document = core::strict_json::parse_untrusted(body);
  const json parsed = document ? std::move(*document) : json();
  if (parsed.is_object() && parsed.contains("error")) {
    const json& error = parsed["error"];
    if (error.is_object() && error.contains("message") && error["message"].is_string()) return error["message"];
    if (error.is_string()) return error.get<std::string>();
  }
  if (body.size() <= kMessageLimit) return body;
  return body.substr(0, kMessageLimit) + "…";
}

// What a call that timed out may have done: a reading tool did nothing, a writing one may have
// been carried out after all (the application was only slow to answer), so the agent learns how
// to check before it calls again and writes the same thing twice.
std::string after_timeout(std::string_view tool) {
  // The returned sentences begin with a space because outcome_of appends them directly after its
  // own full stop. A new writing tool needs a branch here; without one, a timeout says nothing
  // about what may already have been stored.
  if (tool == "quorvane_log_decision") {
    return " The decision may still have been stored: before logging it again, call quorvane_list_decisions and "
           "look for it among the newest decisions.";
  }
  if (tool == "quorvane_declare_intent") {
    return " The intent may still have been declared; declaring the same intent again changes nothing more.";
  }
  if (tool == "quorvane_run_drift_check") {
    return " A drift report may still have been stored; running the check again stores another one.";
  }
  return "";
}

}  // namespace

const std::vector<ToolSpec>& tool_specs() {
  // Built on first use and unchanged afterwards, with C++ guaranteeing a single initialisation
  // even when threads arrive together. References and pointers into it therefore stay valid while
  // the program runs, which find_tool depends on.
  static const std::vector<ToolSpec> specs = make_specs();
  return specs;
}

// Matches the exact name, case included, and gives a null pointer for an unknown one. The pointer
// refers to the shared table, so the caller must not free it.
const ToolSpec* find_tool(std::string_view name) {
  for (const auto& spec : tool_specs()) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// Works byte by byte, so a character beyond ASCII becomes several escapes: "é" gives "%C3%A9". The
// bytes are taken as unsigned because std::isalnum has undefined behaviour for negative values.
std::string percent_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The error is a message for the caller, either an unknown tool or the first argument that does
// not fit. The project id comes from the parameter, not from the arguments, so a `project_id` sent
// by the client has no effect. The tools are told apart by name, and whatever matches none of the
// branches is sent as a drift check, so a tool added to make_specs needs its own branch before the
// end.
std::expected<AppCall, std::string> build_call(std::string_view tool, const json& arguments, std::string_view project_id) {
  const ToolSpec* spec = find_tool(tool);
  if (!spec) return std::unexpected(fmt::format("Unknown tool: {}", tool));
  // Absent arguments arrive as null and count as an empty object. Empty optional texts must go
  // before the check, or a `made_by` of "" would fail the enum instead of falling back to "agent".
  const json args = without_empty_optionals(*spec, arguments.is_null() ? json::object() : arguments);
  if (std::string problem = check_arguments(*spec, args); !problem.empty()) return std::unexpected(problem);

  if (tool == "quorvane_get_project_context") return get("/project", "GET /api/v1/mcp/project");
  if (tool == "quorvane_get_architecture") return get("/architecture", "GET /api/v1/mcp/architecture");
  if (tool == "quorvane_get_active_ticket") return get("/project/active-ticket", "GET /api/v1/mcp/project/active-ticket");
  if (tool == "quorvane_list_decisions") {
    AppCall call = get("/project/decisions", "GET /api/v1/mcp/project/decisions");
    // A null limit passes the check as "not given" and is still present in `args`, so it has to be
    // excluded here. The number is rewritten in plain decimal form: 1e2 is sent as limit=100.
    if (args.contains("limit") && !args["limit"].is_null()) {
      add_query(call.query, "limit", std::to_string(integer_value(args["limit"]).value));
    }
    // An empty cursor is no cursor (left out above): the list starts at its beginning.
    if (auto after = text_argument(args, "after")) add_query(call.query, "after", *after);
    return call;
  }
  if (tool == "quorvane_declare_intent") {
    json body = {{"description", *text_argument(args, "description")}};
    // Without a session id the key is left out of the body altogether, rather than sent as null or
    // as an empty text.
    if (auto session_id = text_argument(args, "session_id")) body["session_id"] = *session_id;
    return post("/sessions/declare-intent", std::move(body), "POST /api/v1/mcp/sessions/declare-intent");
  }
  if (tool == "quorvane_check_constraint") {
    AppCall call = get("/context-resolve", "GET /api/v1/mcp/context-resolve");
    // For project "p1" and scope "file:src/a b" the query becomes
    // project_id=p1&scope=file%3Asrc%2Fa%20b.
    add_query(call.query, "project_id", project_id);
    add_query(call.query, "scope", *text_argument(args, "scope"));
    return call;
  }
  if (tool == "quorvane_log_decision") {
    json body = {{"project_id", project_id},
                 {"decision", *text_argument(args, "decision")},
                 {"rationale", *text_argument(args, "rationale")},
                 {"made_by", text_argument(args, "made_by").value_or("agent")}};
    // These go in only when given, whereas `made_by` above is sent in any case, with "agent" as
    // its default.
    for (const char* optional : {"alternatives_considered", "task_id", "agent_name"}) {
      if (auto value = text_argument(args, optional)) body[optional] = *value;
    }
    return post("/decision", std::move(body), "POST /api/v1/mcp/decision");
  }
  // quorvane_run_drift_check
  return post("/drift/check", json{{"project_id", project_id}}, "POST /api/v1/mcp/drift/check");
}

ToolOutcome outcome_of(std::string_view tool, const AppCall& call, const Result<sidecar::http_client::HttpResponse>& answer) {
  // A timeout arrives as an error like any other, so it must be recognised before the general
  // branch below, which would call the application unreachable and drop the advice about what may
  // have been stored.
  if (!answer && sidecar::http_client::timed_out(answer.error())) {
    return {true, fmt::format("{} timed out: Quorvane did not answer {} within {} s.{}", tool, call.route,
                              std::chrono::duration_cast<std::chrono::seconds>(kAppTimeout).count(),
                              after_timeout(tool))};
  }
  if (!answer) return {true, fmt::format("Quorvane is not reachable: {}", answer.error().message())};
  const int status = answer->status;
  // The body is handed on unchanged. An empty one becomes "{}", so that the text is still a JSON
  // object.
  if (status >= 200 && status <= 299) return {false, answer->body.empty() ? std::string("{}") : answer->body};
  // Answered apart from the other failures because the route itself is not served; the remaining
  // statuses, redirects included, carry the message taken from the body.
  if (status == 501) {
    return {true, fmt::format("{} is not available yet: this version of Quorvane does not serve {} (501 Not Implemented).",
                              tool, call.route)};
  }
  return {true, fmt::format("Quorvane answered {} for {}: {}", status, call.route, answer_message(answer->body))};
}

// Sends the call, or collects the answer to one already sent, depending on the hand-over in the
// context. Without a hand-over it waits for the answer here. With one, it waits until `wait_until`
// and then leaves the request in `in_flight` for a second call with the same hand-over.
Result<sidecar::http_client::HttpResponse> call_application(const AppCall& call, const CallContext& context) {
  sidecar::http_client::HttpRequest request;
  request.method = call.method;
  // The question mark is added only when there is a query, since AppCall keeps the query without
  // it.
  request.url = fmt::format("http://127.0.0.1:{}/api/v1/mcp{}{}{}", context.app_port, call.path,
                            call.query.empty() ? "" : "?", call.query);
  request.headers = {{"X-Quorvane-Project-Token", context.token}, {"X-Quorvane-Actor", "agent"}};
  // The agent header is sent only when the context knows the agent.
  if (context.agent) request.headers.emplace_back(std::string(kAgentHeader), *context.agent);
  if (call.body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = call.body->dump();
  }
  request.timeout = kAppTimeout;
  // Every call goes to the same application: its connections stay open between calls.
  static sidecar::http_client::KeepAliveClient client;
  HandOver* hand_over = context.hand_over;
  if (!hand_over) return client.send(request);
  // This is the second call for the same request: it takes over the one under way, and the request
  // built above goes unused. Sending it again could make a writing tool store its record twice.
  if (hand_over->in_flight) return client.finish(std::move(hand_over->in_flight));
  auto started = client.send_until(request, hand_over->wait_until);
  // `started` holds either the finished answer, which may itself be an error, or the request still
  // running.
  if (auto* answer = std::get_if<Result<sidecar::http_client::HttpResponse>>(&started)) return std::move(*answer);
  hand_over->in_flight = std::get<1>(std::move(started));
  // This failure does not mean that the request failed. The caller has to look at `in_flight`, set
  // just above, to tell it from a real error, because outcome_of judges the result alone and does
  // not see the hand-over.
  return fail(QuorvaneError::io("the answer is still awaited"));
}

}  // namespace quorvane::mcp_server
