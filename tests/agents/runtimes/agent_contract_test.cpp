/*
 * Pins down the helpers that agent runtimes share: error wording, a tool's JSON form, the guarded
 * process environment, backend names, usage windows, failure classes and account keys. Each test
 * calls its helper directly and compares exact values, with no fixture state passed between tests,
 * so they can run in any order. Several expectations are whole strings, so a change in wording,
 * key order or separators fails here even when the meaning stays the same.
 */
#include "agents/runtimes/agent_backend.h"
#include "agents/runtimes/agent_backend_usage.h"
#include "agents/runtimes/agent_dynamic_tool.h"
#include "agents/runtimes/agent_exceptions.h"
#include "agents/runtimes/agent_provider_failure.h"
#include "agents/runtimes/guarded_agent_process_environment.h"
#include "agents/runtimes/provider_account_key.h"
#include "base/crypto.h"

#include <gtest/gtest.h>

namespace trevix {
namespace {

TEST(AgentConnectionExceptionTest, EndsWithAPeriodWithoutAnErrorAndNamesTheErrorOtherwise) {
  EXPECT_EQ(AgentConnectionException().message(), "The AI provider connection was interrupted.");
  EXPECT_EQ(AgentConnectionException("socket closed").message(),
            "The AI provider connection was interrupted: socket closed");
  EXPECT_EQ(AgentThreadNotFoundException("t-1", "gone").message(),
            "Agent task t-1 is no longer available: gone");
}

TEST(AgentDynamicToolTest, AppServerFormListsTypeFirstAndKeepsTheSchema) {
  // The comparison is on serialized text, so the order of the keys counts and not just their
  // values.
  const AgentDynamicTool tool{"trevix_action", "Acts.", Value{{"type", "object"}}};
  EXPECT_EQ(
      toJson(tool.toAppServerMap()),
      R"({"type":"function","name":"trevix_action","description":"Acts.","inputSchema":{"type":"object"}})");
}

// Each row must set HOME to /home/u, because the test body expects that value to pass through
// unchanged.
struct GuardCase {
  const char* name;
  ProcessEnvironment input;
  std::string expectedPath;
};

class GuardedEnvironmentTest : public ::testing::TestWithParam<GuardCase> {};

TEST_P(GuardedEnvironmentTest, DropsTheGuardFolderFromPathAndBlanksBothVariables) {
  const ProcessEnvironment guarded = guardedAgentProcessEnvironment(GetParam().input);
  EXPECT_EQ(guarded.at("PATH"), GetParam().expectedPath);
  // at() throws for a missing key, so both variables must be present and empty, even in the rows
  // whose input never set them.
  EXPECT_EQ(guarded.at("TREVIX_RIVU_GIT_GUARD_DIR"), "");
  EXPECT_EQ(guarded.at("TREVIX_RIVU_AGENT_PREVIEW_REQUIRED"), "");
  EXPECT_EQ(guarded.at("HOME"), "/home/u");
}

// In the first row the guard is trimmed to /guard, and the first, third and sixth PATH entries
// equal it and go. /guard/inner stays because whole entries are compared, not prefixes. A blank
// guard counts as unset, so the " " entry in the last row's PATH survives.
INSTANTIATE_TEST_SUITE_P(
    Cases, GuardedEnvironmentTest,
    ::testing::Values(GuardCase{"trimmed_guard_dropped_everywhere",
                                {{"PATH", "/guard:/usr/bin:/guard:/guard/inner:/bin:/guard"},
                                 {"TREVIX_RIVU_GIT_GUARD_DIR", "  /guard "},
                                 {"TREVIX_RIVU_AGENT_PREVIEW_REQUIRED", "1"},
                                 {"HOME", "/home/u"}},
                                "/usr/bin:/guard/inner:/bin"},
                      GuardCase{"unset_guard_leaves_path",
                                {{"PATH", "/guard:/usr/bin"}, {"HOME", "/home/u"}},
                                "/guard:/usr/bin"},
                      GuardCase{"blank_guard_leaves_path",
                                {{"PATH", "/usr/bin: :/bin"},
                                 {"TREVIX_RIVU_GIT_GUARD_DIR", "   "},
                                 {"HOME", "/home/u"}},
                                "/usr/bin: :/bin"}),
    [](const auto& row) { return std::string(row.param.name); });

// Text is trimmed and compared without regard to case. Unknown names, empty text, null and numbers
// all fall back to codex instead of failing.
TEST(AgentBackendTest, NormalisesToCodexUnlessTheTextIsClaude) {
  EXPECT_EQ(AgentBackend::normalized(std::string_view(" Claude ")), "claude");
  EXPECT_EQ(AgentBackend::normalized(std::string_view("CODEX")), "codex");
  EXPECT_EQ(AgentBackend::normalized(std::string_view("gemini")), "codex");
  EXPECT_EQ(AgentBackend::normalized(std::string_view("")), "codex");
  EXPECT_EQ(AgentBackend::normalized(Value()), "codex");
  EXPECT_EQ(AgentBackend::normalized(Value(7)), "codex");
  EXPECT_EQ(toString(AgentBackendInstallFailure::timedOut), "AgentBackendInstallFailure.timedOut");
}

TEST(AgentBackendUsageTest, HeadroomIsTheSmallestReportedPercentage) {
  AgentBackendUsage usage;
  usage.windows = {
      AgentBackendUsageWindow::fromMap(Value{{"id", "a"}, {"remainingPercent", 40}}),
      AgentBackendUsageWindow::fromMap(Value{{"id", "b"}, {"limited", true}}),
      AgentBackendUsageWindow::fromMap(Value{{"id", "c"}, {"remainingPercent", 12.5}})};
  // Window b reports no percentage and is skipped, not counted as zero, so the result is the
  // smaller of 40 and 12.5. When no window reports one, as in none below, the result is empty.
  EXPECT_EQ(usage.headroomPercent(), 12.5);
  EXPECT_TRUE(usage.anyLimited());
  AgentBackendUsage none;
  none.windows = {AgentBackendUsageWindow::fromMap(Value{{"id", "b"}})};
  EXPECT_FALSE(none.headroomPercent().has_value());
  EXPECT_FALSE(none.anyLimited());
}

TEST(AgentBackendUsageTest, WindowDecodingTakesTextFormsAndOnlyATrueLimit) {
  // The two fields differ in strictness: the number 7 is turned into the text "7", but the text
  // "true" does not count as a limit.
  const auto window = AgentBackendUsageWindow::fromMap(Value{{"id", 7}, {"limited", "true"}});
  EXPECT_EQ(window.id, "7");
  EXPECT_FALSE(window.limited);
  EXPECT_FALSE(window.remainingPercent.has_value());
  EXPECT_FALSE(window.resetsAtIso8601.has_value());
  EXPECT_THROW(AgentBackendUsageWindow::fromMap(Value{{"remainingPercent", "40"}}), Error);
}

TEST(AgentProviderFailureTest, ClassifiesBySubstringInAnyCase) {
  struct Case {
    const char* text;
    bool allowance;
    bool authentication;
  };
  // Both classifiers run on every text, so a match for one must not trip the other. A plain rate
  // limit is not an exhausted allowance, and a bare 401 is not a lost login.
  const Case cases[] = {
      {"You've Hit Your Usage Limit, try later", true, false},
      {"request failed: INSUFFICIENT_QUOTA for org", true, false},
      {"429 Too Many Requests: rate limited", false, false},
      {"error: OAuth Session Expired", false, true},
      {"401 Unauthorized", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AgentProviderFailure::allowanceExhausted(c.text), c.allowance) << c.text;
    EXPECT_EQ(AgentProviderFailure::authenticationLost(c.text), c.authentication) << c.text;
  }
  // A failure may also be passed as an exception pointer, and is then judged by the exception's
  // message.
  EXPECT_TRUE(AgentProviderFailure::allowanceExhausted(
      std::make_exception_ptr(AgentStateError("usage_limit_reached"))));
}

TEST(ProviderAccountKeyTest, DigestsTheProviderAndTheNormalisedAddress) {
  // The address is trimmed and lowercased before hashing, then joined to the prefix and the
  // provider with colons. Changing any part of that layout would give the same account a different
  // key.
  EXPECT_EQ(ProviderAccountKey::fromEmail("codex", Value(" Dev@Example.com ")),
            sha256Hex("trevix-provider-v1:codex:dev@example.com"));
  // A blank or non-text address gives no key at all, so such accounts do not end up sharing one
  // digest.
  EXPECT_FALSE(ProviderAccountKey::fromEmail("codex", Value("  ")).has_value());
  EXPECT_FALSE(ProviderAccountKey::fromEmail("codex", Value(3)).has_value());
}

}  // namespace
}  // namespace trevix
