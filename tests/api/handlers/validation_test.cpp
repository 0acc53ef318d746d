#include "api/handlers/validation.h"

#include <gtest/gtest.h>

#include <functional>

namespace quorvane::api::handlers::validation {
namespace {

TEST(ValidationTest, EachCheckAcceptsOrRefusesWithItsMessage) {
  std::string multibyte_255;  // 85 euro signs: 255 bytes, 85 characters
  for (int i = 0; i < 85; ++i) multibyte_255 += "\xE2\x82\xAC";
  const std::string all_events =
      "session_start, user_prompt_submit, pre_tool_use, post_tool_use, stop, pre_compact, pre_shell_execution";
  struct Case {
    const char* name;
    std::function<Validated()> check;
    std::optional<std::string> refusal;  // none: accepted
  };
  const Case cases[] = {
      {"empty name", [] { return validate_name("name", ""); }, "name must not be empty"},
      {"blank name", [] { return validate_name("name", " "); }, std::nullopt},
      {"255-byte name", [] { return validate_name("name", std::string(255, 'n')); }, std::nullopt},
      {"256-byte name", [] { return validate_name("name", std::string(256, 'n')); },
       "name exceeds maximum size of 255 bytes"},
      {"85 three-byte characters", [&] { return validate_name("title", multibyte_255); }, std::nullopt},
      {"86 three-byte characters", [&] { return validate_name("title", multibyte_255 + "\xE2\x82\xAC"); },
       "title exceeds maximum size of 255 bytes"},
      {"empty text", [] { return validate_text("description", ""); }, std::nullopt},
      {"50000-byte text", [] { return validate_text("description", std::string(50000, 'd')); }, std::nullopt},
      {"50001-byte text", [] { return validate_text("description", std::string(50001, 'd')); },
       "description exceeds maximum size of 50000 bytes"},
      {"empty JSON", [] { return validate_json("tech_stack", ""); }, std::nullopt},
      {"JSON object with blanks", [] { return validate_json("tech_stack", " {\"a\": [1, 2]}\n"); }, std::nullopt},
      {"bare number", [] { return validate_json("tech_stack", "42"); }, std::nullopt},
      {"null", [] { return validate_json("tech_stack", "null"); }, std::nullopt},
      {"unfinished array", [] { return validate_json("constraints", "[\"a\","); }, "constraints is not valid JSON"},
      {"two values", [] { return validate_json("constraints", "[] []"); }, "constraints is not valid JSON"},
      {"JSON nested 128 deep", [] { return validate_json("constraints", std::string(128, '[') + std::string(128, ']')); },
       std::nullopt},
      {"JSON nested 50,000 deep", [] { return validate_json("constraints", std::string(50000, '[') + std::string(50000, ']')); },
       "constraints is not valid JSON"},
      {"byte-order mark before an object", [] { return validate_json("tech_stack", "\xEF\xBB\xBF{}"); },
       "tech_stack is not valid JSON"},
      {"byte-order mark inside a string", [] { return validate_json("tech_stack", "\"\xEF\xBB\xBF\""); },
       std::nullopt},
      {"oversized JSON", [] { return validate_json("constraints", "\"" + std::string(100000, 'j') + "\""); },
       "constraints exceeds maximum size of 100000 bytes"},
      {"action with tab", [] { return validate_hook_action("echo\tone"); }, std::nullopt},
      {"action with no-break space", [] { return validate_hook_action("a\xC2\xA0z"); }, std::nullopt},
      {"action with line feed at 10", [] { return validate_hook_action("0123456789\nrest"); },
       "action contains control character (U+000A) at byte 10; only tab is allowed"},
      {"action with U+0085 after a multi-byte character",
       [] {
         return validate_hook_action(
             "\xC3\xA9"
             "a\xC2\x85");
       },
       "action contains control character (U+0085) at byte 3; only tab is allowed"},
      {"action with DEL", [] { return validate_hook_action("\x7F"); },
       "action contains control character (U+007F) at byte 0; only tab is allowed"},
      {"oversized action", [] { return validate_hook_action(std::string(50001, 'a')); },
       "action exceeds maximum size of 50000 bytes"},
      {"tool filter with carriage return", [] { return validate_tool_filter("Bash\r"); },
       "tool_filter contains control character (U+000D) at byte 4"},
      {"oversized tool filter", [] { return validate_tool_filter(std::string(50001, 't')); },
       "tool_filter exceeds maximum size of 50000 bytes"},
      {"trigger event", [] { return validate_trigger_event("pre_shell_execution"); }, std::nullopt},
      {"camel-case trigger event", [] { return validate_trigger_event("preToolUse"); },
       "unknown trigger_event 'preToolUse' (allowed: " + all_events + ")"},
      {"dashed trigger event", [] { return validate_trigger_event("pre-tool-use"); },
       "unknown trigger_event 'pre-tool-use' (allowed: " + all_events + ")"},
  };
  for (const auto& c : cases) {
    Validated result = c.check();
    if (!c.refusal) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().message;
      continue;
    }
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), errors::ApiError::bad_request(*c.refusal)) << c.name << ": " << result.error().message;
    EXPECT_EQ(result.error().status(), 400);
  }
}

}  // namespace
}  // namespace quorvane::api::handlers::validation
