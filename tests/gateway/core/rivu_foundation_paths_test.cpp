/*
 * Checks how identifiers become document and collection paths below ostrel/v2. The first test
 * fixes what RivuFoundationPaths::identifier accepts and the exact exception for the rest. The
 * other two call the path builders, which rely on the same check: one compares finished paths, the
 * other the operation named in the failure. Each test walks a table of cases, so a new rule or
 * builder is covered by adding a row. No backend is started, since the references are only asked
 * for their path.
 */
#include "gateway/core/rivu_foundation_paths.h"

#include "gateway/core/rivu_failures.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "support/embedded_backend_fixture.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace trevix {
namespace {

TEST(RivuFoundationPathsTest, IdentifiersAreTrimmedAndBoundedAt160Characters) {
  const std::string e160(160, 'e');
  // "é" is one UTF-16 unit in two bytes: the bound counts characters, not bytes.
  std::string accented;
  // 160 repetitions of two bytes make 320 bytes, so a limit on std::string::size() would refuse a
  // value that must pass. One more pair makes 161 characters, which must fail.
  for (int i = 0; i < 160; ++i) accented += "\xc3\xa9";
  const struct {
    std::string value;
    // The expected result after trimming; an empty optional marks a value that must be refused.
    // Trimming comes before the bound, so e160 with three spaces around it, 163 characters long,
    // still passes.
    std::optional<std::string> accepted;
  } cases[] = {
      {"  p1 \t", "p1"},
      {e160, e160},
      {"  " + e160 + " ", e160},
      {accented, accented},
      {e160 + "e", std::nullopt},
      {accented + "\xc3\xa9", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"a/b", std::nullopt},
      {"/", std::nullopt},
      {"ticket::p1::t1", "ticket::p1::t1"},
      {"queue:t1:1800000000000000", "queue:t1:1800000000000000"},
      {"v1.2 beta", "v1.2 beta"},
  };
  for (const auto& c : cases) {
    if (c.accepted) {
      EXPECT_EQ(RivuFoundationPaths::identifier(c.value, "projectId"), *c.accepted) << c.value;
      continue;
    }
    // The label given as second argument appears in both the operation and the message, so a
    // caller can tell which identifier was refused. The cause is null because the check raises the
    // failure itself, with no lower error behind it.
    EXPECT_THAT(
        [&] { RivuFoundationPaths::identifier(c.value, "projectId"); },
        test::ThrowsErrorThat<RivuFoundationException>(::testing::AllOf(
            ::testing::Property(&RivuFoundationException::code, "invalid-argument"),
            ::testing::Property(&RivuFoundationException::operation, "validate-projectId"),
            ::testing::Property(&RivuFoundationException::message,
                                "projectId is not a valid document identity."),
            ::testing::Property(&RivuFoundationException::cause, nullptr),
            ::testing::Property(&RivuFoundationException::failure, RivuFailure::invalidInput))))
        << c.value;
  }
}

TEST(RivuFoundationPathsTest, BuildersNestUnderTheRoot) {
  const struct {
    // Kept as a callable so that the reference is built inside the loop, row by row, and not while
    // the table is set up.
    std::function<std::string()> build;
    std::string path;
  } cases[] = {
      {[] { return RivuFoundationPaths::root().path(); }, "ostrel/v2"},
      {[] { return RivuFoundationPaths::accounts().path(); }, "ostrel/v2/accounts"},
      {[] { return RivuFoundationPaths::account(" a1 ").path(); }, "ostrel/v2/accounts/a1"},
      {[] { return RivuFoundationPaths::accountDevices("a1").path(); },
       "ostrel/v2/accounts/a1/devices"},
      {[] { return RivuFoundationPaths::projectPreferences("a1").path(); },
       "ostrel/v2/accounts/a1/projectPreferences"},
      {[] { return RivuFoundationPaths::organizations().path(); }, "ostrel/v2/organizations"},
      {[] { return RivuFoundationPaths::organization("o").path(); }, "ostrel/v2/organizations/o"},
      {[] { return RivuFoundationPaths::organizationWorkPolicy("o").path(); },
       "ostrel/v2/organizations/o/settings/work"},
      {[] { return RivuFoundationPaths::runs("o").path(); }, "ostrel/v2/organizations/o/runs"},
      {[] { return RivuFoundationPaths::repositories("o").path(); },
       "ostrel/v2/organizations/o/repositories"},
      {[] { return RivuFoundationPaths::projects("o").path(); },
       "ostrel/v2/organizations/o/projects"},
      {[] { return RivuFoundationPaths::project("o", "p").path(); },
       "ostrel/v2/organizations/o/projects/p"},
      {[] { return RivuFoundationPaths::tickets("o", "p").path(); },
       "ostrel/v2/organizations/o/projects/p/tickets"},
      {[] { return RivuFoundationPaths::ticketDrafts("o", "p").path(); },
       "ostrel/v2/organizations/o/projects/p/ticketDrafts"},
      {[] { return RivuFoundationPaths::sketches("o", "p").path(); },
       "ostrel/v2/organizations/o/projects/p/sketches"},
      {[] { return RivuFoundationPaths::mainChatLane("o", "p").path(); },
       "ostrel/v2/organizations/o/projects/p/mainChatLanes/project"},
      {[] { return RivuFoundationPaths::mainChatGenerations("o", "p").path(); },
       "ostrel/v2/organizations/o/projects/p/mainChatLanes/project/generations"},
  };
  // The account row passes " a1 " and expects accounts/a1: the builder must put the trimmed
  // identifier in the path, not the raw argument.
  for (const auto& c : cases) EXPECT_EQ(c.build(), c.path);
}

// When several identifiers are bad, the first in argument order is reported: with both empty,
// project names organizationId, while a good "o" lets the check go on to projectId.
TEST(RivuFoundationPathsTest, BuildersValidateTheirIdentifiersInOrder) {
  const struct {
    std::function<void()> build;
    std::string operation;
  } cases[] = {
      {[] { RivuFoundationPaths::project("o", ""); }, "validate-projectId"},
      {[] { RivuFoundationPaths::project("", ""); }, "validate-organizationId"},
      {[] { RivuFoundationPaths::mainChatGenerations("o", "a/b"); }, "validate-projectId"},
      {[] { RivuFoundationPaths::accountDevices(" "); }, "validate-accountId"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(c.build, test::ThrowsErrorThat<RivuFoundationException>(::testing::Property(
                             &RivuFoundationException::operation, c.operation)));
  }
}

}  // namespace
}  // namespace trevix
