/*
 * Checks how placeholders in text templates are filled, first by StringTemplates::interpolate on
 * raw text and then through the resolver behind `shown`, where a parameter may itself be a text
 * with parameters. Both tests walk a table, and the row's name is printed when its comparison
 * fails.
 */
#include "shell/texts/string_templates.h"

#include "quilm/text/string_value.h"
#include "shell/shell_test_support.h"
#include "shell/texts/app_string_resolver.h"
#include "shell/texts/user_texts.h"

#include <gtest/gtest.h>

#include <string>

namespace trevix {
namespace {

using test::shown;

// Parameters are applied one after another in list order, each to the result of the one before.
// With a = "{b}" followed by b = "B", "{a}" becomes "{b}" and then "B"; with b listed first, its
// turn finds nothing to replace and "{b}" stays. In "{{a}}" just the inner "{a}" is replaced,
// which leaves "{v}".
TEST(StringTemplatesTest, FillsEachParameterInTurn) {
  const struct {
    std::string name;
    std::string templateText;
    StringParams params;
    std::string text;
  } cases[] = {
      {"twice", "{a} and {a}", {{"a", "x"}}, "x and x"},
      {"missing", "Open {projectName}", {}, "Open {projectName}"},
      {"unknown name", "{a}", {{"b", 1}}, "{a}"},
      {"value holds a later placeholder", "{a}", {{"a", "{b}"}, {"b", "B"}}, "B"},
      {"value holds an earlier placeholder", "{a}", {{"b", "B"}, {"a", "{b}"}}, "{b}"},
      {"numbers and null", "{n}/{r}/{x}", {{"n", 42}, {"r", 1.5}, {"x", nullptr}}, "42/1.5/null"},
      {"no escaping", "{{a}}", {{"a", "v"}}, "{v}"},
      {"no placeholders", "Plain", {{"a", "v"}}, "Plain"},
      {"multi-byte text", "{who} · {what}", {{"who", "Zoë"}, {"what", "☕"}}, "Zoë · ☕"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StringTemplates::interpolate(c.templateText, c.params), c.text) << c.name;
  }
}

// Inner values become text before the outer template is filled. A bare textRef brings no
// parameters of its own, so "{projectName}" stays visible inside the outer text, while an empty
// StringValue fills its placeholder with nothing and leaves the space after "TRX-2.".
TEST(StringTemplatesTest, TheAppResolverResolvesNestedTextsFirst) {
  const struct {
    std::string name;
    StringValue value;
    std::string text;
  } cases[] = {
      {"nested values",
       localized(UsageLabel::capacityWindowState,
                 {{"window", textRef(UsageLabel::capacityWeeklyTag)},
                  {"state", localized(UsageLabel::capacityOk)}}),
       "Wk: OK"},
      {"nested with its own parameters",
       localized(FailureString::queueRemovalFailed,
                 {{"ticketLabel", StringValue::string("TRX-4")},
                  {"error", localized(ModalString::agentActionFailed,
                                      {{"error", localized(FailureString::unavailable)}})}}),
       "Could not remove TRX-4 from the queue. Your ticket and saved work are still available. "
       "The agent action could not be completed. Could not connect. Check your connection and "
       "try again."},
      {"a bare key takes no parameters",
       localized(ModalString::ticketDetailsMetadata,
                 {{"ticketLabel", "TRX-1"}, {"status", textRef(ModalString::deleteProjectTitle)}}),
       "TRX-1 Delete {projectName}?"},
      {"an empty nested value",
       localized(AppString::ticketActionError,
                 {{"ticketLabel", "TRX-2"}, {"error", StringValue()}}),
       "Could not update TRX-2. "},
      {"a missing parameter stays",
       localized(SettingsString::ticketWorkProviderDispatchSummary,
                 {{"model", "gpt"}, {"reasoning", "high"}}),
       "{provider} · gpt · high reasoning"},
      {"a count right before a letter",
       localized(AuthenticationString::resendCountdown, {{"seconds", 5}}), "Send a new code in 5s"},
      {"a percentage", usageAvailabilityPercent(42), "42%"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(c.value), c.text) << c.name;
}

}  // namespace
}  // namespace trevix
