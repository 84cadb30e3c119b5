/*
 * Checks how macOS release policies reach an observer, from a stored document to a typed value or
 * an error on the stream. Tests write policy documents with the backend's authority, subscribe
 * through the gateway and collect what arrives. Delivery is asynchronous, so each expectation on
 * the stream first spins the loop until a value or an error has come in. One subscription is
 * followed through deletion, re-creation and repair of its document.
 */
#include "gateway/workspace/rivu_release_gateway_impl.h"

#include "backend/api/authentication.h"
#include "backend/api/backend.h"
#include "backend/api/backend_error.h"
#include "backend/api/backend_value_conversion.h"
#include "backend/api/document_store.h"
#include "support/error_matchers.h"
#include "support/foundation_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace {

using test::FailsWithCode;
using test::runTask;
using Policy = std::optional<RivuAppReleasePolicy>;

// The release policies as the update controller observes them, for a signed-in user.
class ReleaseGatewayTest : public test::FoundationTest {
 protected:
  // Builds a complete, valid policy document in which only channel and version vary. It has no id
  // field; the id expected in the tests equals the document's name.
  static Value policy(const std::string& channel, const std::string& version) {
    return Value{{"platform", "macos"},
                 {"channel", channel},
                 {"latestVersion", version},
                 {"latestBuildNumber", "42"},
                 {"updateFeedUrl", "https://updates.example.test/appcast.xml"},
                 {"updatedAtIso8601", "2026-03-01T10:00:00.000Z"}};
  }

  // Collects values and errors separately, so a test can also prove that one of the two stayed
  // empty.
  struct Seen {
    std::vector<Policy> values;
    std::vector<std::exception_ptr> errors;
  };

  // The callbacks keep a reference to seen, which therefore has to outlive the subscription. Tests
  // declare it first, so it is destroyed last.
  StreamSubscription observe(const std::string& channel, Seen& seen) {
    return gateway->observeMacPolicy(channel).listen(
        [&seen](const Policy& value) { seen.values.push_back(value); },
        [&seen](std::exception_ptr error) { seen.errors.push_back(error); });
  }

  std::shared_ptr<RivuReleaseGatewayImpl> gateway =
      std::make_shared<RivuReleaseGatewayImpl>(backend->services().documents);
};

// Both channels are stored with different versions, so reading the wrong document would show. The
// name " Beta " has to be trimmed and lower-cased to find macos-beta.
TEST_F(ReleaseGatewayTest, AChannelInAnyCaseFollowsItsPolicyThroughDeletionAndRecreation) {
  storeTrusted("ostrel/v2/releasePolicies/macos-stable", policy("stable", "1.0.0"));
  storeTrusted("ostrel/v2/releasePolicies/macos-beta", policy("beta", "1.1.0-beta.1"));
  Seen seen;
  StreamSubscription subscription = observe(" Beta ", seen);
  ASSERT_TRUE(test::spinUntil([&] { return !seen.values.empty(); }));
  ASSERT_TRUE(seen.values.back());
  EXPECT_EQ(seen.values.back()->id, "macos-beta");
  EXPECT_EQ(seen.values.back()->latestVersion, "1.1.0-beta.1");
  EXPECT_EQ(seen.values.back()->latestBuildNumber, "42");
  EXPECT_EQ(seen.values.back()->updateFeedUrl, "https://updates.example.test/appcast.xml");

  removeTrusted("ostrel/v2/releasePolicies/macos-beta");
  // A deleted document arrives as an empty policy, not as an error, and the stream stays open for
  // the re-creation below.
  ASSERT_TRUE(test::spinUntil([&] { return !seen.values.back(); }));
  storeTrusted("ostrel/v2/releasePolicies/macos-beta", policy("beta", "1.1.0-beta.2"));
  ASSERT_TRUE(test::spinUntil([&] { return seen.values.back().has_value(); }));
  EXPECT_EQ(seen.values.back()->latestVersion, "1.1.0-beta.2");
  EXPECT_TRUE(seen.errors.empty());
}

TEST_F(ReleaseGatewayTest, AnotherChannelIsRefusedBeforeAnythingIsRead) {
  // An unknown name, an empty one, and a whole document name in place of a channel.
  for (const std::string channel : {"Gamma ", "", "macos-stable"}) {
    SCOPED_TRACE(channel);
    // The exception comes from the call itself, before anyone listens. It carries the argument as
    // it was passed, so "Gamma " keeps its trailing space.
    EXPECT_THAT([&] { (void)gateway->observeMacPolicy(channel); },
                test::ThrowsErrorThat<RivuArgumentError>(::testing::AllOf(
                    ::testing::Property(&RivuArgumentError::name, "channel"),
                    ::testing::Property(&RivuArgumentError::invalidValue, channel),
                    ::testing::Property(&RivuArgumentError::message, "Unsupported channel."))));
  }
}

TEST_F(ReleaseGatewayTest, AMalformedPolicyArrivesAsAnErrorAndALaterGoodOneAsAPolicy) {
  Value malformed = policy("stable", "1.0.0");
  // A number where the policy needs text. The rest of the document stays valid, so this field
  // alone causes the error.
  malformed["latestVersion"] = 100;
  storeTrusted("ostrel/v2/releasePolicies/macos-stable", malformed);
  Seen seen;
  StreamSubscription subscription = observe("stable", seen);
  ASSERT_TRUE(test::spinUntil([&] { return !seen.errors.empty(); }));
  EXPECT_TRUE(seen.values.empty());

  // The subscription from before the error is still in use: a document that cannot be decoded does
  // not end the stream.
  storeTrusted("ostrel/v2/releasePolicies/macos-stable", policy("stable", "1.0.1"));
  ASSERT_TRUE(test::spinUntil([&] { return !seen.values.empty(); }));
  EXPECT_EQ(seen.values.back()->latestVersion, "1.0.1");
}

TEST_F(ReleaseGatewayTest, PoliciesAreReadBySignedInUsersAndWrittenOnlyByTheBackend) {
  const DocumentReference stable("ostrel/v2/releasePolicies/macos-stable");
  const DocumentData forged = documentDataFromValue(policy("stable", "9.9.9"));
  // Even a signed-in user is denied the write, which is why the other tests store policies through
  // storeTrusted.
  EXPECT_THAT(backend->documents().set(stable, forged),
              FailsWithCode<BackendError>("permission-denied"));

  // The document exists before the sign-out, so the error below is about permission and not about
  // a missing policy.
  storeTrusted("ostrel/v2/releasePolicies/macos-stable", policy("stable", "1.0.0"));
  runTask(backend->authentication().signOut());
  Seen seen;
  StreamSubscription subscription = observe("stable", seen);
  ASSERT_TRUE(test::spinUntil([&] { return !seen.errors.empty(); }));
  // Unlike an unsupported channel, a denied read is reported through the stream's error callback.
  // Rethrowing the stored exception makes its type and code available to the matcher.
  EXPECT_THAT([&] { std::rethrow_exception(seen.errors.back()); },
              test::ThrowsCode<BackendError>("permission-denied"));
  EXPECT_TRUE(seen.values.empty());
}

}  // namespace
}  // namespace trevix
