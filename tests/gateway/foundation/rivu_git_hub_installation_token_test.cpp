/*
 * Checks the short-lived token for a GitHub installation in two places. The value type is tested
 * on its own: which fields it keeps from an answer, which malformed answers it rejects and when it
 * counts as expired. The mint call is then made against a backend without a code host, where a
 * proven host gets a refusal instead of a token.
 */
#include "gateway/foundation/rivu_git_hub_installation_token.h"

#include "backend/api/callable_error.h"
#include "base/field_reader.h"
#include "platform/rivu_platform_foundation_exception.h"
#include "support/error_matchers.h"
#include "support/host_gateway_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trevix {
namespace {

using test::FailsWithCode;
using test::ThrowsCode;

TEST(RivuGitHubInstallationTokenTest, KeepsOnlyTheRepositoryTokenAndExpiry) {
  const RivuGitHubInstallationToken token = RivuGitHubInstallationToken::fromMap(
      Value{{"organizationId", "org-1"},
            {"repositoryId", "repo-1"},
            {"providerInstallationId", "77"},
            {"token", "ghs_secret"},
            {"expiresAtIso8601", "2026-12-16T12:00:00Z"},
            {"permissions", Value{{"contents", "write"}, {"ignored", 3}}}});
  EXPECT_EQ(token.repositoryId, "repo-1");
  EXPECT_EQ(token.token, "ghs_secret");
  EXPECT_EQ(token.expiresAtIso8601, "2026-12-16T12:00:00Z");
  // An empty answer decodes to an empty token instead of throwing; only fields of the wrong type
  // are errors.
  EXPECT_EQ(RivuGitHubInstallationToken::fromMap(Value::object()).token, "");

  // Each record has a single field of the wrong type. Permissions and repositorySelection are
  // checked as well, although the decoded token is not tested for keeping them.
  for (const auto& [key, value] : {std::pair<const char*, Value>{"permissions", Value::array()},
                                   {"token", 12},
                                   {"repositorySelection", true}}) {
    SCOPED_TRACE(key);
    EXPECT_THAT(
        [&] {
          RivuGitHubInstallationToken::fromMap(Value{{key, value}});
        },
        ThrowsCode<RecordDecodeError>("invalid_record"));
  }
}

TEST(RivuGitHubInstallationTokenTest, ATokenIsExpiredAtItsExpiry) {
  const Instant expiry = *parseIso8601("2026-12-16T12:00:00Z");
  // The expiry is written with an offset: 13:00 at +01:00 is the same instant as 12:00Z, so
  // comparing the texts instead of the instants would give the wrong result.
  const RivuGitHubInstallationToken token{.repositoryId = "repo-1",
                                          .token = "ghs_secret",
                                          .expiresAtIso8601 = "2026-12-16T13:00:00+01:00"};
  EXPECT_TRUE(token.isExpiredAt(expiry));
  EXPECT_FALSE(token.isExpiredAt(expiry - std::chrono::seconds(1)));
  EXPECT_TRUE(token.isExpiredAt(expiry + std::chrono::seconds(1)));
  RivuGitHubInstallationToken undated = token;
  undated.expiresAtIso8601 = "in an hour";
  // An expiry that cannot be parsed counts as already expired, even at a default Instant, so an
  // undated token is not taken for usable.
  EXPECT_TRUE(undated.isExpiredAt(Instant()));
  // The token expires at the exact instant of its expiry, not after it. The error text must not
  // contain the token, since such messages may end up in logs.
  EXPECT_THAT([&] { token.requireUnexpiredAt(expiry); },
              test::ThrowsErrorThat<PlatformStateError>(::testing::AllOf(
                  ::testing::Property(&PlatformStateError::message,
                                      "The GitHub installation credential already expired."),
                  ::testing::Property(&PlatformStateError::what,
                                      ::testing::Not(::testing::HasSubstr("ghs_secret"))))));
}

// With no code host configured, the backend refuses plainly instead of making up a token.
class InstallationTokenMintTest : public test::HostGatewayTest {
 protected:
  // Takes the proof separately from the launch, so a test can pair a registered host and session
  // with a proof that does not belong to them.
  QCoro::Task<Value> mint(const RivuHostLaunchIdentity& launch, std::string proof) {
    Value payload{{"organizationId", kOrganization},
                  {"projectId", kProject},
                  {"repositoryId", "repo-1"},
                  {"hostId", launch.hostId()},
                  {"hostSessionId", launch.sessionId()},
                  {"hostProof", std::move(proof)}};
    return backend->functions().call("mintGitHubInstallationToken", std::move(payload));
  }
};

TEST_F(InstallationTokenMintTest, WithoutACodeHostTheMintIsAFailedPrecondition) {
  // The launch has to be registered first. With its own proof the call gets as far as the missing
  // code host; with a freshly generated one it stops earlier, at permission-denied.
  const RivuHostLaunchIdentity launch = registeredLaunch();
  EXPECT_THAT(mint(launch, launch.hostProof()),
              FailsWithCode<CallableError>("failed-precondition",
                                           ::testing::HasSubstr("No code host is configured")));
  // The host is proven first.
  EXPECT_THAT(mint(launch, RivuIdentifierGenerator::hostProof()),
              FailsWithCode<CallableError>("permission-denied"));
}

}  // namespace
}  // namespace trevix
