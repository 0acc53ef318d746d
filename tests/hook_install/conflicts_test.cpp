/*
 * Checks how commands in an agent's hook configuration are compared with the commands the
 * application manages. The first test pins the text form used for comparison. The others build
 * JSON documents with two small helpers, pass them on as text and compare the returned "event:
 * command" strings, whose order matters. Bad input has to give an empty result, not a failure.
 */
#include "hook_install/conflicts.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace quorvane::hook_install::conflicts {
namespace {

using nlohmann::json;

json flat(const std::string& command) { return json::object({{"command", command}}); }

// `command` is a json value so that a case can pass a non-string such as 5. `extra` is merged into
// the outer entry, so a marker lands beside "matcher", not inside the nested hook.
json group(json command, json extra = json::object()) {
  json entry = {{"matcher", "Bash"}, {"hooks", {{{"type", "command"}, {"command", std::move(command)}}}}};
  entry.update(extra);
  return entry;
}

TEST(NormaliseCommandTest, OnlyALeadingQuotedPartIsUnquoted) {
  struct Case {
    std::string raw;
    std::string normalised;
  };
  // Blanks before an opening quote go with the quotes, while those after the closing quote stay:
  // two blanks, "/opt/t" in quotes, two blanks and `a ` become `/opt/t  a `.
  const std::vector<Case> cases = {
      {"\"/opt/my tool\" --x", "/opt/my tool --x"},
      {"  \"/opt/t\"  a ", "/opt/t  a "},
      {"/opt/t --x", "/opt/t --x"},
      {" /opt/t", " /opt/t"},            // no quote: leading blanks stay
      {"\"unclosed a", "\"unclosed a"},
      {"'/opt/t' a", "'/opt/t' a"},
      {"\"a\" \"b\"", "a \"b\""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalise_command(c.raw), c.normalised) << c.raw;
}

TEST(DetectCommandConflictsTest, UserEntriesRunningAManagedCommand) {
  const std::vector<std::string> managed = {"/opt/q/guard.sh --x", "/opt/q/other.sh"};
  struct Case {
    std::string label;
    json document;
    std::vector<std::string> conflicts;
  };
  // Only a boolean true marker exempts an entry; false and the text "true" do not. Quotes around
  // the program are ignored for matching but kept in the report, whereas a stray blank at either
  // end prevents a match. Events under "hooks" are reported before top-level ones.
  const std::vector<Case> cases = {
      {"group entry", {{"hooks", {{"PreToolUse", {group("/opt/q/guard.sh --x")}}}}},
       {"PreToolUse: /opt/q/guard.sh --x"}},
      {"marked as ours", {{"hooks", {{"PreToolUse", {group("/opt/q/guard.sh --x", {{"_quorvane", true}})}}}}}, {}},
      {"marked false", {{"hooks", {{"Stop", {group("/opt/q/other.sh", {{"_quorvane", false}})}}}}},
       {"Stop: /opt/q/other.sh"}},
      {"marked with text", {{"hooks", {{"Stop", {group("/opt/q/other.sh", {{"_quorvane", "true"}})}}}}},
       {"Stop: /opt/q/other.sh"}},
      {"quoted program path", {{"hooks", {{"Stop", {group("\"/opt/q/guard.sh\" --x")}}}}},
       {"Stop: \"/opt/q/guard.sh\" --x"}},
      {"leading blank", {{"hooks", {{"Stop", {group(" /opt/q/guard.sh --x")}}}}}, {}},
      {"trailing blank", {{"hooks", {{"Stop", {group("/opt/q/guard.sh --x ")}}}}}, {}},
      {"flat top-level entries",
       {{"preToolUse", json::array({flat("/opt/q/other.sh")})},
        {"hooks", {{"stop", json::array({flat("/opt/q/guard.sh --x")})}}}},
       {"stop: /opt/q/guard.sh --x", "preToolUse: /opt/q/other.sh"}},
      {"top-level hooks array is not an event", {{"hooks", json::array({flat("/opt/q/other.sh")})}}, {}},
      {"order: events by key, entries in file order",
       {{"hooks",
         {{"PreToolUse", {group("/opt/q/other.sh"), group("/opt/q/guard.sh --x")}},
          {"PostToolUse", {group("/opt/q/other.sh")}}}}},
       {"PostToolUse: /opt/q/other.sh", "PreToolUse: /opt/q/other.sh", "PreToolUse: /opt/q/guard.sh --x"}},
      {"odd shapes",
       {{"hooks",
         {{"Stop",
           json::array({1, "x", group(5), json::object({{"hooks", flat("/opt/q/other.sh")}}),
                        json::object({{"hooks", json::array()}})})}}}},
       {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_command_conflicts(c.document.dump(), managed), c.conflicts) << c.label;
  }
  // Empty text, malformed JSON and a root that is not an object all yield no conflicts.
  for (std::string_view text : {"", "not json", "{\"hooks\": {,}", "[1]"}) {
    EXPECT_TRUE(detect_command_conflicts(text, managed).empty()) << text;
  }
}

TEST(DetectCommandConflictsTest, OneConflictPerCandidate) {
  json document = {{"hooks", {{"Stop", {group("/a.sh"), group("/a.sh")}}}}};
  // Two user entries against two spellings of one managed command give two conflicts, not four.
  EXPECT_EQ(detect_command_conflicts(document.dump(), {"/a.sh", "\"/a.sh\""}),
            (std::vector<std::string>{"Stop: /a.sh", "Stop: /a.sh"}));
}

}  // namespace
}  // namespace quorvane::hook_install::conflicts
