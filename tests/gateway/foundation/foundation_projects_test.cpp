/*
 * Takes projects through creation, attachment to a repository, changed settings and archiving, and
 * checks that the project's document, the account's drawer row and the drawer stream follow.
 * Changes go through the gateway, and the results are read back from the server's documents. The
 * account's profile and its list of organizations are covered as well, the latter with documents
 * committed directly to the embedded server.
 */
#include "backend/api/backend_value_conversion.h"
#include "backend/api/document_snapshot.h"
#include "backend/api/document_store.h"
#include "backend/api/document_write.h"
#include "backend/embedded/server/embedded_document_server.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "support/error_matchers.h"
#include "support/foundation_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace trevix {
namespace {

using test::FailsWithCode;
using test::runTask;

class FoundationProjectsTest : public test::FoundationTest {
 protected:
  // A missing document reads as a null value, which lets a test check a removal with is_null()
  // instead of handling snapshots.
  Value stored(const std::string& path) {
    const DocumentSnapshot snapshot =
        runTask(backend->documents().get(DocumentReference(path), Source::Server));
    return snapshot.exists() ? toValue(snapshot.data()) : Value();
  }

  std::string drawerRow(const std::string& projectId) {
    return "ostrel/v2/accounts/" + accountId() + "/projectDrawer/" + projectId;
  }

  // A valid request to start from; a test copies it and changes single fields. The root path has a
  // backslash and a trailing slash, and must come out as `apps/web`.
  RivuLocalRepositoryProjectRequest localRequest() {
    return {.defaultBranch = "main",
            .idempotencyKey = "create-local-project-001",
            .organizationId = personalOrganizationId(),
            .projectName = "Web",
            .projectRootPath = "apps\\web/",
            .repositoryName = "monorepo",
            .repositoryStorageKey = "storage-key-1",
            .ticketPrefix = "WEB",
            .topology = RivuRepositoryTopology::monorepo};
  }
};

TEST_F(FoundationProjectsTest, ALocalRepositoryProjectIsSharedByTheProjectsOfItsMonorepo) {
  const RivuRepositoryProjectCreation web =
      runTask(foundation->createLocalRepositoryProject(localRequest()));
  EXPECT_EQ(web.project.pathInRepository, "apps/web");
  EXPECT_EQ(web.project.repositoryId, web.repository.id);
  EXPECT_EQ(web.repository.topology, RivuRepositoryTopology::monorepo);
  EXPECT_EQ(web.project.defaultBranch, "main");

  // A project made without a repository is attached to the same checkout later.
  const RivuFoundationProject api =
      runTask(foundation->createProject({.idempotencyKey = "create-project-0000002",
                                         .organizationId = personalOrganizationId(),
                                         .projectName = "Api",
                                         .ticketPrefix = "API"}));
  // The copy keeps the storage key, which is how the second project ends up in the same
  // repository. It needs an idempotency key of its own, being a different request, and the id of
  // the project to attach.
  RivuLocalRepositoryProjectRequest attach = localRequest();
  attach.idempotencyKey = "attach-local-project-01";
  attach.projectId = api.id;
  attach.projectRootPath = "services/api";
  const RivuRepositoryProjectCreation attached =
      runTask(foundation->attachLocalRepositoryProject(attach));
  EXPECT_EQ(attached.repository.id, web.repository.id);
  EXPECT_EQ(attached.project.pathInRepository, "services/api");
  const Value row = stored(drawerRow(api.id));
  EXPECT_EQ(row.at("repositoryId"), web.repository.id);
  EXPECT_EQ(row.at("sourceLabel"), "monorepo");

  RivuLocalRepositoryProjectRequest escaping = localRequest();
  // One step down and two up: `apps` enters a folder, the first `..` returns to the root and the
  // second leaves it, so the path is refused although it begins inside.
  escaping.projectRootPath = "apps/../..";
  EXPECT_THAT(foundation->createLocalRepositoryProject(escaping),
              FailsWithCode<RivuFoundationException>(
                  "invalid-argument", "The project root path must remain inside the repository."));
}

TEST_F(FoundationProjectsTest, SettingsReachTheProjectAndItsDrawerRowAndArchivingRemovesTheRow) {
  const RivuFoundationProject created =
      runTask(foundation->createProject({.idempotencyKey = "create-project-0000001",
                                         .organizationId = personalOrganizationId(),
                                         .projectName = "Shop",
                                         .ticketPrefix = "SHOP"}));
  // The next line dereferences the optional, so the test has to stop here if it is empty.
  ASSERT_TRUE(created.project);
  RivuProject edited = *created.project;
  edited.name = "Shop front";
  edited.subtitle = "Where people buy";
  // Leaving the flag unset does not erase it: the stored project must still say true.
  edited.notificationsEnabled.reset();
  runTask(foundation->updateProjectSettings(personalOrganizationId(), edited));
  // "./" is another spelling of the repository's root and must be stored as ".".
  runTask(foundation->updateProjectSourcePath(personalOrganizationId(), created.id, "./"));
  const Value project =
      stored("ostrel/v2/organizations/" + personalOrganizationId() + "/projects/" + created.id);
  EXPECT_EQ(project.at("name"), "Shop front");
  EXPECT_EQ(project.at("subtitle"), "Where people buy");
  EXPECT_EQ(project.at("notificationsEnabled"), true);
  EXPECT_EQ(project.at("pathInRepository"), ".");
  EXPECT_EQ(stored(drawerRow(created.id)).at("name"), "Shop front");

  // Opening is recorded in the account's preferences, not in the project. The test does not move
  // the clock between the call and the check, so the time can be compared exactly.
  runTask(foundation->markProjectOpened(created.id));
  EXPECT_EQ(stored("ostrel/v2/accounts/" + accountId() + "/projectPreferences/" + created.id)
                .at("lastOpenedAtIso8601"),
            clock.now().toIso8601());

  // The rows once `count` of them are listed (a first list may come from the local cache).
  const auto drawerNames = [this](std::size_t count) {
    std::vector<std::vector<RivuProjectDrawerRow>> lists;
    StreamSubscription subscription = foundation->observeProjectDrawer().listen(
        [&lists](const std::vector<RivuProjectDrawerRow>& rows) { lists.push_back(rows); });
    // EXPECT is used because the ASSERT macros return without a value, which does not compile in a
    // lambda that returns one.
    EXPECT_TRUE(test::spinUntil([&] { return !lists.empty() && lists.back().size() == count; }));
    subscription.cancel();
    std::vector<std::string> names;
    for (const RivuProjectDrawerRow& row : lists.back()) {
      names.push_back(row.foundationProject().name);
    }
    return names;
  };
  runTask(foundation->createProject({.idempotencyKey = "create-project-0000002",
                                     .organizationId = personalOrganizationId(),
                                     .projectName = "Admin",
                                     .ticketPrefix = "ADM"}));
  EXPECT_EQ(drawerNames(2), (std::vector<std::string>{"Admin", "Shop front"}));

  // Archiving removes the drawer row, and the drawer's stream must drop the project too, leaving
  // the other one.
  runTask(
      foundation->archiveProject("archive-project-000001", personalOrganizationId(), created.id));
  EXPECT_TRUE(stored(drawerRow(created.id)).is_null());
  EXPECT_EQ(drawerNames(1), (std::vector<std::string>{"Admin"}));
  // No ticket with this id was made in the test, yet the error speaks of the archived project, so
  // the project's state is judged before the ticket.
  EXPECT_THAT(
      foundation->queueTicket({.idempotencyKey = "queue-ticket-00000001",
                               .organizationId = personalOrganizationId(),
                               .projectId = created.id,
                               .ticketId = "any-ticket",
                               .startImmediately = false}),
      FailsWithCode<RivuFoundationException>("failed-precondition", "The project is archived."));
}

TEST_F(FoundationProjectsTest, TheProfileNameIsTrimmedRemovedWhenBlankAndLimited) {
  runTask(foundation->updateAccountProfile("  Alice  "));
  EXPECT_EQ(stored("ostrel/v2/accounts/" + accountId()).at("displayName"), "Alice");
  // A blank name removes the field instead of storing an empty text.
  runTask(foundation->updateAccountProfile("   "));
  EXPECT_FALSE(stored("ostrel/v2/accounts/" + accountId()).contains("displayName"));
  EXPECT_THAT(foundation->updateAccountProfile(std::string(121, 'a')),
              FailsWithCode<RivuFoundationException>("invalid-argument",
                                                     "Names are limited to 120 characters."));
}

TEST_F(FoundationProjectsTest, TheAccountsOrganizationsAreListedByNameWithTheirMemberships) {
  // Commits to the embedded server without going through the gateway, so organizations and
  // memberships can be set up one by one, even a membership whose organization does not exist.
  const auto put = [this](const std::string& path, DocumentData data) {
    server->documents()->commitTrusted(
        {DocumentWrite{DocumentWrite::Kind::Set,
                       DocumentReference("ostrel/v2/organizations/" + path),
                       SetMode::Overwrite,
                       std::move(data),
                       {}}},
        {});
  };
  const DocumentData active{{"accountId", accountId()}, {"status", "active"}, {"role", "admin"}};
  for (const char* name : {"Beta", "alpha", "Alpha"}) {
    put(std::string("org-") + name, {{"name", name}});
    put(std::string("org-") + name + "/members/" + accountId(), active);
  }
  // A membership whose organization is gone, and one of a project only.
  put("org-gone/members/" + accountId(), active);
  // This organization exists, but the account belongs to one of its projects and not to the
  // organization, so it must not be listed.
  put("org-other", {{"name", "Other"}});
  put("org-other/projects/p1/members/" + accountId(), active);

  std::vector<std::vector<RivuOrganizationAccess>> lists;
  // The error handler turns a failed stream into a test failure with its own message: the
  // membership without an organization must be skipped, not end the list.
  StreamSubscription subscription = foundation->observeAccessibleOrganizations().listen(
      [&lists](const std::vector<RivuOrganizationAccess>& list) { lists.push_back(list); },
      [](std::exception_ptr) { ADD_FAILURE() << "the organization list failed"; });
  ASSERT_TRUE(test::spinUntil([&] { return !lists.empty(); }));
  std::vector<std::string> names;
  for (const RivuOrganizationAccess& access : lists.back()) {
    names.push_back(access.organization.name);
  }
  // Capitals sort before small letters, so `alpha` comes after `Personal`, the account's own
  // organization. Neither `org-gone` nor `org-other` has an entry.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Beta", "Personal", "alpha"}));
  // Index 2 relies on the order just checked.
  const RivuOrganizationAccess& personal = lists.back()[2];
  EXPECT_EQ(personal.organization.personalForAccountId, accountId());
  EXPECT_TRUE(personal.membership.isActive());
  EXPECT_EQ(lists.back()[0].organization.personalForAccountId, std::nullopt);
  subscription.cancel();
}

}  // namespace
}  // namespace trevix
