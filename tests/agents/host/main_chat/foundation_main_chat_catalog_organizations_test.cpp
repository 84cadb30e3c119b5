// The Main Chat catalog following the account's organizations on the embedded backend: the
// organization accesses, each organization's projects and repositories, and their removal.

#include "agents/host/main_chat/foundation_main_chat_catalog.h"

#include "base/error.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "gateway/foundation/rivu_foundation_project.h"
#include "support/host_gateway_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace trevix {
namespace main_chat_catalog_organizations_test {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Fills the embedded backend with one organization, its project, the account's membership and a
// local repository. Tests then either let start() find the organization or hand a list of accesses
// to synchronizeOrganizations() themselves.
class MainChatCatalogOrganizationsTest : public test::HostGatewayTest {
 protected:
  void SetUp() override {
    HostGatewayTest::SetUp();
    seed("ostrel/v2/organizations/" + std::string(kOrganization),
         Value{{"id", kOrganization}, {"name", "Org"}});
    seed("ostrel/v2/organizations/" + std::string(kOrganization) + "/projects/" + kProject,
         Value{{"id", kProject}, {"name", "Project"}, {"repositoryId", "repo-1"}});
    // The account reaches the project through its project membership.
    seed("ostrel/v2/organizations/" + std::string(kOrganization) + "/projects/" + kProject +
             "/members/" + kAccount,
         Value{{"accountId", kAccount}, {"projectId", kProject}, {"status", "active"}});
    seed("ostrel/v2/organizations/" + std::string(kOrganization) + "/repositories/repo-1",
         Value{{"id", "repo-1"}, {"name", "Repo"}, {"sourceControlProvider", "local"}});
  }
  void TearDown() override {
    // Ends the catalog's subscriptions before the base fixture takes its own parts down. A test
    // that has disposed already is fine, as a second call does nothing.
    catalog.dispose();
    HostGatewayTest::TearDown();
  }

  // Without a revocation time the membership is active; tests pass a date to revoke it, or an
  // empty string for the edge case.
  static RivuOrganizationAccess access(const std::string& organizationId,
                                       std::optional<std::string> revokedAt = std::nullopt) {
    RivuOrganizationAccess made;
    made.organization.id = organizationId;
    made.membership.revokedAtIso8601 = std::move(revokedAt);
    return made;
  }

  std::shared_ptr<RivuFoundationGatewayImpl> foundation = RivuFoundationGatewayImpl::create(
      backend, clock, std::make_shared<RivuReadTelemetry>(clock, [](const std::string&) {}));
  int changes = 0;
  std::vector<std::string> errors;
  // Declared last on purpose: members are built in order, so the counter, the error list and the
  // gateway exist before the catalog that uses them, and outlive it.
  FoundationMainChatCatalog catalog{
      [this] { ++changes; },
      [this](std::exception_ptr error) { errors.push_back(describeException(error)); }, foundation};
};

TEST_F(MainChatCatalogOrganizationsTest, StartFollowsTheProjectsAndRepositoriesOfEachOrganization) {
  catalog.start();
  // Projects and repositories arrive through separate subscriptions in no fixed order, so the wait
  // is for both.
  ASSERT_TRUE(test::spinUntil([this] {
    return catalog.projectCount() == 1 && catalog.repositoryCount() == 1;
  })) << ::testing::PrintToString(errors)
      << catalog.projectCount() << catalog.repositoryCount();
  EXPECT_THAT(catalog.organizationSubscriptionKeys(),
              ElementsAre("org-1/projects", "org-1/repositories"));
  // A context needs the project together with its repository, so this shows that the two were
  // joined.
  EXPECT_TRUE(catalog.context(kOrganization, kProject).has_value());

  // An archived project leaves the catalog.
  seed("ostrel/v2/organizations/" + std::string(kOrganization) + "/projects/" + kProject,
       Value{{"id", kProject},
             {"name", "Project"},
             {"repositoryId", "repo-1"},
             {"archivedAtIso8601", "2026-03-01T00:00:00.000Z"}});
  // The document is still there, now with an archive time; that field alone takes the project out.
  ASSERT_TRUE(test::spinUntil([this] { return catalog.projectCount() == 0; }));
  EXPECT_THAT(errors, IsEmpty());
}

TEST_F(MainChatCatalogOrganizationsTest,
       ARevokedMembershipRemovesItsOrganizationAndSchedulesAgain) {
  catalog.synchronizeOrganizations({access(kOrganization), access(kOrganization)});
  ASSERT_TRUE(test::spinUntil([this] { return catalog.projectCount() == 1; }));
  EXPECT_EQ(catalog.organizationSubscriptionKeys().size(), 2u);  // once, though listed twice

  const int before = changes;
  // Checked without waiting: the revocation drops the subscriptions, the project and the
  // repository within the call.
  catalog.synchronizeOrganizations({access(kOrganization, "2026-03-01T00:00:00.000Z")});
  EXPECT_THAT(catalog.organizationSubscriptionKeys(), IsEmpty());
  EXPECT_EQ(catalog.projectCount(), 0u);
  EXPECT_EQ(catalog.repositoryCount(), 0u);
  // One callback for the whole removal, not one each for the project and the repository.
  EXPECT_EQ(changes, before + 1);

  // An empty revocation time is no revocation.
  catalog.synchronizeOrganizations({access(kOrganization, "")});
  ASSERT_TRUE(test::spinUntil([this] { return catalog.projectCount() == 1; }));
}

TEST_F(MainChatCatalogOrganizationsTest, DisposalEndsEverySubscriptionOnce) {
  catalog.start();
  ASSERT_TRUE(test::spinUntil([this] { return catalog.projectCount() == 1; }));
  catalog.dispose();
  EXPECT_THAT(catalog.organizationSubscriptionKeys(), IsEmpty());
  EXPECT_EQ(catalog.projectCount(), 0u);
  // Read after the first disposal, so just the later calls are measured.
  const int before = changes;
  catalog.synchronizeOrganizations({access(kOrganization)});
  catalog.dispose();
  // Lets queued events run first, so a late callback would still be counted.
  flushEvents();
  EXPECT_EQ(changes, before);
  EXPECT_THAT(catalog.organizationSubscriptionKeys(), IsEmpty());
}

}  // namespace main_chat_catalog_organizations_test
}  // namespace trevix
