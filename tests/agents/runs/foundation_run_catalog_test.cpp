/*
 * Feeds a FoundationRunCatalog from streams the fixture owns and checks which runs it offers, when
 * it drops them and when it binds a stream again. When the catalog asks a source for projects,
 * repositories or host work, the fixture opens a new controller under that key, so the length of a
 * key's list counts the bindings and its last entry is the newest. A test can push a value for a
 * project only after the catalog has bound it, which fixes the order access, project, host work.
 * Expectations follow each push directly, and a manual clock moves the retry delays.
 */
#include "agents/runs/foundation_run_catalog.h"

#include "base/clock.h"
#include "base/error.h"
#include "gateway/foundation/rivu_foundation_gateway.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace trevix {
namespace foundation_run_catalog_test {

using std::chrono::seconds;

// A null revokedAt leaves the field as it was built, while an empty text sets it to empty. The
// revocation test needs the second form to be told apart from a real timestamp.
RivuOrganizationAccess access(const std::string& organizationId, const char* revokedAt = nullptr) {
  RivuOrganizationAccess granted;
  granted.organization.id = organizationId;
  if (revokedAt) granted.membership.revokedAtIso8601 = revokedAt;
  return granted;
}

RivuFoundationProject project(const std::string& id, bool ready = true) {
  RivuFoundationProject made;
  made.id = id;
  made.organizationId = "org-1";
  made.repositoryId = "repo-1";
  made.name = "Project " + id;
  // Without these two fields the catalog takes the project as still awaiting its projection and
  // binds no host work for it.
  if (ready) {
    made.hostWorkVersion = 1;
    made.hostWorkReady = true;
  }
  return made;
}

RivuRepository repository(const std::string& id) {
  RivuRepository made;
  made.id = id;
  made.organizationId = "org-1";
  return made;
}

// A ticket of project-1 with its run; the ticket's current run may name another.
RivuFoundationHostWork work(const std::string& runId, const std::string& ticketId,
                            const std::string& currentRunId) {
  RivuFoundationHostWork item;
  item.ticket.organizationId = "org-1";
  item.ticket.ticket.id = ticketId;
  item.ticket.currentRunId = currentRunId;
  item.run.id = runId;
  item.run.organizationId = "org-1";
  item.run.projectId = "project-1";
  item.run.ticketId = ticketId;
  return item;
}

class FoundationRunCatalogTest : public ::testing::Test {
 protected:
  // The unique_ptr keeps a controller at a fixed address while its vector grows, so a reference
  // taken from latest() stays valid when the catalog binds again.
  template <typename T>
  using Controllers = std::map<std::string, std::vector<std::unique_ptr<StreamController<T>>>>;

  template <typename T>
  static Stream<T> opened(Controllers<T>& controllers, const std::string& key) {
    // The key appears with the first request for it, so contains(key) tells whether the catalog
    // has asked for that stream.
    auto& list = controllers[key];
    list.push_back(std::make_unique<StreamController<T>>(StreamKind::Broadcast));
    return list.back()->stream();
  }
  template <typename T>
  static StreamController<T>& latest(Controllers<T>& controllers, const std::string& key) {
    // at() throws std::out_of_range for a key the catalog never bound, so a step taken too early
    // fails here.
    return *controllers.at(key).back();
  }

  void SetUp() override {
    catalog = std::make_unique<FoundationRunCatalog>(
        FoundationRunCatalog::Sources{
            .accessibleOrganizations = [this] { return organizations.stream(); },
            .projects = [this](const std::string& id) { return opened(projects, id); },
            .repositories = [this](const std::string& id) { return opened(repositories, id); },
            .hostWork = [this](const std::string& organizationId,
                               const std::string& projectId) {
              // Host work is keyed by both ids, as in "org-1/project-1".
              return opened(hostWork, organizationId + "/" + projectId);
            }},
        clock, [this] { ++changes; },
        [this](std::exception_ptr error) {
          try {
            std::rethrow_exception(error);
          } catch (const Error& failure) {
            errors.push_back(failure.message());
          }
        });
  }

  // One ready project with its repository and one claimable run.
  void startWithOneRun() {
    // The access binds the repositories and projects of org-1, and the ready project then binds
    // its host work. Moving a push ahead of the one that opens its controller makes latest()
    // throw.
    catalog->start();
    organizations.add({access("org-1")});
    latest(repositories, "org-1").add({repository("repo-1")});
    latest(projects, "org-1").add({project("project-1")});
    latest(hostWork, "org-1/project-1").add({work("run-1", "ticket-1", "run-1")});
  }
  std::vector<std::string> runIds() const {
    std::vector<std::string> ids;
    for (const FoundationRunContext& context : catalog->contexts()) ids.push_back(context.run.id);
    return ids;
  }

  ManualClock clock;
  StreamController<std::vector<RivuOrganizationAccess>> organizations{StreamKind::Broadcast};
  Controllers<std::vector<RivuFoundationProject>> projects;
  Controllers<std::vector<RivuRepository>> repositories;
  Controllers<std::vector<RivuFoundationHostWork>> hostWork;
  // Declared after the clock and the controllers, so it is destroyed before them.
  std::unique_ptr<FoundationRunCatalog> catalog;
  int changes = 0;
  std::vector<std::string> errors;
};

TEST_F(FoundationRunCatalogTest, OffersOnlyRunsThatAreTheirTicketsCurrentRun) {
  startWithOneRun();
  EXPECT_EQ(runIds(), std::vector<std::string>{"run-1"});
  // run-old is left out because its ticket names run-new as current, and run-1 goes because the
  // new list lacks it.
  latest(hostWork, "org-1/project-1")
      .add({work("run-2", "ticket-2", "run-2"), work("run-old", "ticket-3", "run-new")});
  EXPECT_EQ(runIds(), std::vector<std::string>{"run-2"});  // host work replaces the project's runs
  ASSERT_EQ(catalog->contexts().size(), 1u);
  EXPECT_EQ(catalog->contexts()[0].repository.id, "repo-1");
  EXPECT_EQ(catalog->contexts()[0].project.id, "project-1");
  EXPECT_GT(changes, 0);
}

TEST_F(FoundationRunCatalogTest, ARevokedMembershipDropsTheOrganizationsWork) {
  startWithOneRun();
  organizations.add({access("org-1", "2026-12-01T00:00:00Z")});
  EXPECT_TRUE(catalog->contexts().empty());
  EXPECT_TRUE(catalog->runs().empty());
  // Empty results alone would not show that the subscriptions ended, so the listeners are checked
  // too.
  EXPECT_FALSE(latest(hostWork, "org-1/project-1").hasListener());
  EXPECT_FALSE(latest(projects, "org-1").hasListener());
  // An empty revocation text is an active membership.
  organizations.add({access("org-1", "")});
  // The first controller came from the start and the second from the restored access, so the
  // projects were bound anew.
  EXPECT_EQ(projects.at("org-1").size(), 2u);
}

TEST_F(FoundationRunCatalogTest, ArchivedProjectsAndRepositoriesLeave) {
  startWithOneRun();
  RivuRepository archived = repository("repo-1");
  archived.archivedAtIso8601 = "2026-12-01T00:00:00Z";
  latest(repositories, "org-1").add({archived});
  EXPECT_TRUE(catalog->contexts().empty());
  latest(repositories, "org-1").add({repository("repo-1")});
  // No host work was sent again, so the catalog kept run-1 while its repository was archived.
  EXPECT_EQ(runIds(), std::vector<std::string>{"run-1"});
  RivuFoundationProject gone = project("project-1");
  gone.archivedAtIso8601 = "2026-12-01T00:00:00Z";
  latest(projects, "org-1").add({gone});
  EXPECT_TRUE(catalog->contexts().empty());
  EXPECT_FALSE(latest(hostWork, "org-1/project-1").hasListener());
}

TEST_F(FoundationRunCatalogTest, AProjectAwaitingItsProjectionIsReportedOnceAndNotBound) {
  catalog->start();
  organizations.add({access("org-1")});
  latest(projects, "org-1").add({project("project-1", false)});
  // The same unready project a second time must not add a second error.
  latest(projects, "org-1").add({project("project-1", false)});
  EXPECT_EQ(errors, std::vector<std::string>{
                        "Host work for Project project-1 is awaiting its projection migration."});
  EXPECT_FALSE(hostWork.contains("org-1/project-1"));
  latest(projects, "org-1").add({project("project-1")});
  EXPECT_TRUE(latest(hostWork, "org-1/project-1").hasListener());
}

TEST_F(FoundationRunCatalogTest, AFailingHostWorkStreamIsBoundAgainAfterItsBackOff) {
  EXPECT_EQ(FoundationRunCatalog::hostWorkRetryDelay(0), seconds(5));
  startWithOneRun();
  // 5, 10, 20, 40, then 60 s for every further failure; each failure empties the project.
  const std::vector<int> delays = {5, 10, 20, 40, 60, 60};
  for (std::size_t i = 0; i < delays.size(); ++i) {
    SCOPED_TRACE(i);
    StreamController<std::vector<RivuFoundationHostWork>>& failing =
        latest(hostWork, "org-1/project-1");
    if (i % 2 == 0) {
      failing.addError(std::make_exception_ptr(Error("unavailable", "Stream failed.")));
    } else {
      failing.close();
    }
    EXPECT_TRUE(catalog->contexts().empty());
    EXPECT_FALSE(failing.hasListener());
    // A late value of the replaced stream changes nothing.
    if (i % 2 == 0) failing.add({work("run-stale", "ticket-9", "run-stale")});
    EXPECT_TRUE(catalog->runs().empty());
    const std::size_t bound = hostWork.at("org-1/project-1").size();
    // One second short of the delay nothing may be bound, and the next second must bind exactly
    // one stream. In the third round that is 19 s and then 20 s.
    clock.advance(seconds(delays[i]) - seconds(1));
    EXPECT_EQ(hostWork.at("org-1/project-1").size(), bound);
    clock.advance(seconds(1));
    ASSERT_EQ(hostWork.at("org-1/project-1").size(), bound + 1);
    // An empty list keeps the count of failures.
    latest(hostWork, "org-1/project-1").add({});
  }
  // The last round has i = 5, which is odd, so it ended by closing and not by an error.
  EXPECT_EQ(errors.back(), "The host work stream closed.");
  // The first non-empty list starts the back-off from 5 s again.
  latest(hostWork, "org-1/project-1").add({work("run-1", "ticket-1", "run-1")});
  EXPECT_EQ(runIds(), std::vector<std::string>{"run-1"});
  latest(hostWork, "org-1/project-1")
      .addError(std::make_exception_ptr(Error("unavailable", "Again.")));
  const std::size_t bound = hostWork.at("org-1/project-1").size();
  clock.advance(seconds(5));
  EXPECT_EQ(hostWork.at("org-1/project-1").size(), bound + 1);
}

TEST_F(FoundationRunCatalogTest, NothingChangesAfterDispose) {
  startWithOneRun();
  // The failure leaves a retry pending when the catalog is disposed. The 120 s below pass the
  // longest delay of 60 s, so a retry that survived would raise the count above 1.
  latest(hostWork, "org-1/project-1")
      .addError(std::make_exception_ptr(Error("unavailable", "Stream failed.")));
  catalog->dispose();
  // Read after dispose(), so a change reported by dispose() itself does not count.
  const int before = changes;
  organizations.add({access("org-1"), access("org-2")});
  clock.advance(seconds(120));
  EXPECT_EQ(hostWork.at("org-1/project-1").size(), 1u);
  EXPECT_FALSE(projects.contains("org-2"));
  EXPECT_TRUE(catalog->contexts().empty());
  EXPECT_EQ(changes, before);
  catalog->start();
  EXPECT_FALSE(organizations.hasListener());
}

}  // namespace foundation_run_catalog_test
}  // namespace trevix
