/*
 * Checks the two validations that configured delivery actions must pass: the shape of the catalog,
 * and the list of action ids a ticket requires from it. Both signal a refusal by throwing, with a
 * code and a message that the cases compare in full. A valid catalog comes back unchanged, while a
 * valid id list simply returns.
 */
#include "agents/runs/foundation_delivery_actions.h"

#include "base/value.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace foundation_delivery_actions_test {

// Starts from a definition that is valid by itself, so each refused case built on it breaks one
// rule. Extra keys are written last and would replace the id or command if they had the same name.
Value deliveryAction(const std::string& id, Value extra = Value::object()) {
  Value action{{"id", id}, {"command", Value::array({"/usr/bin/deliver", "--now"})}};
  for (const auto& [key, value] : extra.items()) action[key] = value;
  return action;
}

TEST(FoundationDeliveryActionsTest, ACatalogIsValidatedElementByElement) {
  // An empty refusal means the catalog must be accepted.
  struct Case {
    const char* name;
    Value actions;
    std::optional<std::string> refusal;
  };
  // An id may have 120 characters; the case that appends one more, making 121, is refused.
  const std::string longest(120, 'a');
  // Unknown keys such as "notes" and a numeric description pass, and null pathPrefixes are
  // accepted. Elements are judged in order and the first bad one is reported: in the repeated id
  // case the second "deploy" is named, although the 3 after it is no object and would give the
  // other message. The argument with NUL needs an explicit length of 3, since a plain literal
  // would end at the "a".
  const std::vector<Case> cases = {
      {"empty", Value::array(), std::nullopt},
      {"every optional key",
       Value::array({deliveryAction(longest, {{"pathPrefixes", Value::array({"ios/"})},
                                              {"capability", "ticket-owned-x"},
                                              {"hostUpdate", true},
                                              {"description", 7},
                                              {"notes", "kept"}}),
                     deliveryAction("b.c_d-e", {{"pathPrefixes", nullptr}})}),
       std::nullopt},
      {"an id too long", Value::array({deliveryAction(longest + "a")}),
       "Invalid configured delivery action: " + longest + "a"},
      {"an id starting with a dot", Value::array({deliveryAction(".hidden")}),
       "Invalid configured delivery action: .hidden"},
      {"an id starting with a hyphen", Value::array({deliveryAction("-x")}),
       "Invalid configured delivery action: -x"},
      {"a repeated id", Value::array({deliveryAction("deploy"), deliveryAction("deploy"), 3}),
       "Invalid configured delivery action: deploy"},
      {"no id", Value::array({Value{{"command", Value::array({"/bin/true"})}}}),
       "Invalid configured delivery action: null"},
      {"a relative executable",
       Value::array({Value{{"id", "deploy"}, {"command", Value::array({"bin/deliver"})}}}),
       "Invalid configured delivery action: deploy"},
      {"a blank executable", Value::array({Value{{"id", "deploy"}, {"command", Value::array({"  "})}}}),
       "Invalid configured delivery action: deploy"},
      {"an argument with NUL",
       Value::array({Value{{"id", "deploy"}, {"command", Value::array({"/bin/x", std::string("a\0b", 3)})}}}),
       "Invalid configured delivery action: deploy"},
      {"an empty prefix", Value::array({deliveryAction("deploy", {{"pathPrefixes", Value::array({""})}})}),
       "Invalid configured delivery action: deploy"},
      {"a blank capability", Value::array({deliveryAction("deploy", {{"capability", " "}})}),
       "Invalid configured delivery action: deploy"},
      {"a host update as text", Value::array({deliveryAction("deploy", {{"hostUpdate", "yes"}})}),
       "Invalid configured delivery action: deploy"},
      {"an element that is no object", Value::array({"deploy"}),
       "A configured delivery action is invalid."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.refusal) {
      EXPECT_THAT([&] { FoundationDeliveryActions::validateCatalog(c.actions); },
                  test::ThrowsCode("format_error", *c.refusal));
    } else {
      // Validated actions are kept as written, in file order.
      EXPECT_EQ(FoundationDeliveryActions::validateCatalog(c.actions).dump(), c.actions.dump());
    }
  }
}

TEST(FoundationDeliveryActionsTest, RequiredIdsMustBeConfiguredAndAtMostTwenty) {
  const Value catalog = Value::array({deliveryAction("deploy"), deliveryAction("upload")});
  // The ids are asked for in another order than the catalog has them; passing means that nothing
  // is thrown.
  FoundationDeliveryActions::validateRequiredActionIds(catalog, {"upload", "deploy"});
  // "ship" is asked for twice but reported once, the missing ids keep the order in which they were
  // asked for, and the configured "deploy" is left out.
  EXPECT_THAT(
      [&] {
        FoundationDeliveryActions::validateRequiredActionIds(catalog,
                                                             {"ship", "deploy", "ship", "sign"});
      },
      test::ThrowsCode("invalid_state",
                       "Required delivery actions are not configured: ship, sign. Configure "
                       "them in trevix_rivu_delivery.json before completing this ticket."));
  // The limit counts entries, not distinct ids: twenty times "deploy" passes and a twenty-first is
  // refused, though the catalog has that id.
  const std::vector<std::string> twenty(20, "deploy");
  FoundationDeliveryActions::validateRequiredActionIds(catalog, twenty);
  std::vector<std::string> twentyOne = twenty;
  twentyOne.push_back("deploy");
  EXPECT_THAT([&] { FoundationDeliveryActions::validateRequiredActionIds(catalog, twentyOne); },
              test::ThrowsCode("format_error", "Too many required delivery actions."));
}

}  // namespace foundation_delivery_actions_test
}  // namespace trevix
