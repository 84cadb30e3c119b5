/*
 * Feeds hand-written initialization answers to the catalog reader and checks the options that come
 * out. Entries that resolve to the same model are folded into one option, and the "default" entry
 * only marks which option is the default. Entries without a usable value are skipped, while a
 * wrongly typed field or an empty result fails the whole read.
 */
#include "agents/runtimes/claude/claude_model_catalog.h"

#include "base/error.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trevix {
namespace {

TEST(ClaudeModelCatalogTest, FoldsAliasesIntoTheResolvedModel) {
  const Value models = Value::array(
      {Value{
           {"value", "default"}, {"resolvedModel", "claude-r"}, {"description", "Use the default"}},
       Value{{"value", "opus"},
             {"resolvedModel", " claude-r "},
             {"description", "Opus 9 \u00b7 Most capable"},
             {"supportedEffortLevels", Value::array({"low", "high"})}},
       Value{{"value", "haiku"}, {"displayName", "Haiku"}},
       Value{{"value", "sonnet[1m]"},
             {"resolvedModel", "claude-s"},
             {"description", " \u00b7 starts with the separator"}},
       Value{{"value", "wide[1m]"}, {"resolvedModel", "claude-w[1m]"}}, Value{{"value", "  "}},
       Value("not an object")});
  const auto options = ClaudeModelCatalog::fromInitialization(Value{{"models", models}});
  // Seven entries give four options: "default" and "opus" share claude-r once it is trimmed, and
  // the blank value and the plain string are dropped.
  ASSERT_EQ(options.size(), 4u);
  // The display name is the part of the description before the separator, so "Opus 9 · Most
  // capable" gives "Opus 9". The default effort is "low", the first one listed, because "medium"
  // is not on offer. "default" itself does not become an alias.
  EXPECT_EQ(options[0], (Value{{"description", "Opus 9 \u00b7 Most capable"},
                               {"supportedReasoningEfforts", Value::array({"low", "high"})},
                               {"defaultReasoningEffort", "low"},
                               {"isDefault", true},
                               {"id", "claude-r"},
                               {"displayName", "Opus 9"},
                               {"aliases", Value::array({"opus"})}}));
  EXPECT_EQ(options[1]["id"], "haiku");
  EXPECT_EQ(options[1]["aliases"], Value::array());
  EXPECT_EQ(options[1]["displayName"], "Haiku");
  EXPECT_EQ(options[1]["defaultReasoningEffort"], "medium");
  EXPECT_EQ(options[1]["isDefault"], false);
  // The "[1m]" suffix is carried over from the value to the resolved name, and it is not doubled
  // where the resolved name already has it, as in claude-w[1m].
  EXPECT_EQ(options[2]["id"], "claude-s[1m]");
  EXPECT_EQ(options[2]["aliases"], Value::array({"sonnet[1m]"}));
  // Nothing stands before the separator in this description, so the name falls back to the value.
  EXPECT_EQ(options[2]["displayName"], "sonnet[1m]");
  EXPECT_EQ(options[3]["id"], "claude-w[1m]");
}

TEST(ClaudeModelCatalogTest, ADefaultWithoutAResolvedModelIsNotListed) {
  const auto options = ClaudeModelCatalog::fromInitialization(Value{
      {"models",
       Value::array({Value{{"value", "default"}},
                     Value{{"value", "opus"},
                           {"supportedEffortLevels", Value::array({"low", "medium", "high"})}}})}});
  ASSERT_EQ(options.size(), 1u);
  // With no resolved model the default entry points at nothing, so no other option is marked in
  // its place.
  EXPECT_EQ(options[0]["isDefault"], false);
  EXPECT_EQ(options[0]["defaultReasoningEffort"], "medium");
}

TEST(ClaudeModelCatalogTest, RefusesMissingEmptyOrMistypedCatalogs) {
  // Wraps the call in a function so that the matcher makes the call and can catch what it throws.
  const auto reading = [](Value result) {
    return [result] { ClaudeModelCatalog::fromInitialization(result); };
  };
  using ::testing::_;
  EXPECT_THAT(reading(Value::object()),
              test::ThrowsCode(_, "Claude Rivu returned no model catalog."));
  EXPECT_THAT(reading(Value{{"models", Value::object()}}),
              test::ThrowsCode(_, "Claude Rivu returned no model catalog."));
  // The list is present here but nothing in it can be listed, which has a message of its own.
  EXPECT_THAT(reading(Value{{"models", Value::array({Value{{"value", "default"}}})}}),
              test::ThrowsCode(_, "Claude Rivu returned an empty model catalog."));
  // A wrong type inside an entry is an error, unlike an entry that is no object, which is skipped.
  EXPECT_THAT(reading(Value{{"models", Value::array({Value{{"value", "a"}, {"displayName", 3}}})}}),
              test::ThrowsCode(_));
  EXPECT_THAT(
      reading(Value{
          {"models", Value::array({Value{{"value", "a"}, {"supportedEffortLevels", "high"}}})}}),
      test::ThrowsCode(_));
}

}  // namespace
}  // namespace trevix
