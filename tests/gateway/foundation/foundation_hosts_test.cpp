/*
 * Checks what an account sees of its hosts, projects and repositories through the gateway's
 * streams. The stream tests collect what a listener receives and wait until the expected value
 * arrives; where time matters they move a test clock by hand, so the order of clock steps and
 * writes is part of the test. Plain tests beside them feed maps and fixed instants directly to the
 * presence, catalog and record code, so that expiry, ordering and fallback rules can be checked
 * without a backend.
 */
#include "backend/api/backend_value_conversion.h"
#include "backend/api/document_write.h"
#include "backend/api/realtime_database.h"
#include "backend/api/realtime_reference.h"
#include "backend/embedded/network/backend_socket_server.h"
#include "backend/embedded/network/remote_backend.h"
#include "backend/embedded/server/embedded_document_server.h"
#include "backend/embedded/server/embedded_realtime_server.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "gateway/foundation/rivu_foundation_project_catalog_stream.h"
#include "gateway/foundation/rivu_surface_presence.h"
#include "support/error_matchers.h"
#include "support/foundation_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trevix {
namespace {

using test::FailsWithCode;
using test::runTask;

// The account's hosts, their presence, the surface presence of its projects and the project
// and repository catalogs, against the embedded backend.
class FoundationHostsTest : public test::FoundationTest {
 protected:
  // The last check-in is the same for each device, so it cannot influence the order of a list; the
  // id and the status are what the tests vary.
  void storeDevice(const std::string& hostId, const std::string& status) {
    storeTrusted("ostrel/v2/accounts/" + accountId() + "/devices/" + hostId,
                 Value{{"id", hostId},
                       {"displayName", "Mac " + hostId},
                       {"platform", "linux"},
                       {"status", status},
                       {"lastSeenAtIso8601", "2026-03-01T10:00:00.000Z"}});
  }

  // Written by the backend, as the hosts' own entries are past the rules that check them.
  void setRealtime(const std::string& path, const Value& value) {
    server->realtime()->set(RealtimeReference(path), fromValue(value), RealtimeCaller::backend());
  }

  static std::vector<std::string> idsOf(const std::vector<RivuHostIdentity>& hosts) {
    std::vector<std::string> ids;
    for (const auto& host : hosts) ids.push_back(host.id);
    return ids;
  }
};

TEST_F(FoundationHostsTest, HostsAreListedByIdWithoutEnrollingOnes) {
  for (const char* id : {"b", "a", "C"}) storeDevice(id, "active");
  storeDevice("enrolling", "enrolled");
  // Ids are compared by character code, so the capital "C" comes before "a" and "b". They were
  // stored as b, a, C, so this is not the order of writing. The device with the status `enrolled`
  // is left out.
  EXPECT_THAT(idsOf(runTask(foundation->observeCurrentAccountHosts().first())),
              testing::ElementsAre("C", "a", "b"));
  EXPECT_THAT(idsOf(runTask(foundation->readCurrentAccountHosts())),
              testing::UnorderedElementsAre("C", "a", "b"));
}

TEST_F(FoundationHostsTest, ARefreshRestartsOnlyTheStreamsThatAreOpen) {
  // Nobody listens: nothing is opened, and the refresh completes.
  runTask(foundation->refreshCurrentAccountHosts());

  storeDevice("a", "active");
  std::vector<std::vector<RivuHostIdentity>> seen;
  StreamSubscription subscription = foundation->observeCurrentAccountHosts().listen(
      [&seen](const std::vector<RivuHostIdentity>& hosts) { seen.push_back(hosts); });
  // The first list must have arrived before the count is taken, or it could be mistaken for the
  // answer to the refresh.
  ASSERT_TRUE(test::spinUntil([&] { return !seen.empty(); }));
  const std::size_t before = seen.size();
  runTask(foundation->refreshCurrentAccountHosts());
  // A new query answers the listener although nothing changed.
  ASSERT_TRUE(test::spinUntil([&] { return seen.size() > before; }));
  EXPECT_THAT(idsOf(seen.back()), testing::ElementsAre("a"));
  subscription.cancel();
}

TEST_F(FoundationHostsTest, ReachabilityKeepsTheEntriesThatDecode) {
  const std::string root = "ostrel/v2/host_presence/" + accountId();
  // Two entries are broken: "b" has no session id, and "c" has text where a boolean belongs. They
  // are dropped one by one and do not spoil the map. "a" and "d" remain, the latter showing that
  // offline is a known state and not an absence.
  setRealtime(root, Value{{"a", Value{{"sessionId", "s-a"}, {"online", true}}},
                          {"b", Value{{"online", true}}},
                          {"c", Value{{"sessionId", "s-c"}, {"online", "yes"}}},
                          {"d", Value{{"sessionId", "s-d"},
                                      {"online", false},
                                      {"changedAtMillis", 1'700'000'000'000}}}});
  const RivuHostReachabilityMap reachability =
      runTask(foundation->observeCurrentAccountHostReachability().first());
  ASSERT_EQ(reachability.size(), 2u);
  EXPECT_TRUE(reachability.at("a").online);
  EXPECT_FALSE(reachability.at("d").online);
  EXPECT_EQ(reachability.at("d").changedAt, Instant::fromMillisecondsSinceEpoch(1'700'000'000'000));
}

// A client whose backend connection drops no longer knows what the entries say: while it is
// away the map is empty (every host's session state unknown, so its check-in decides), and the
// entries are back once it reconnects.
TEST_F(FoundationHostsTest, ReachabilityIsUnknownWhileTheConnectionIsDown) {
  setRealtime("ostrel/v2/host_presence/" + accountId(),
              Value{{"a", Value{{"sessionId", "s-a"}, {"online", true}}}});
  // A second client reaches the same embedded server through a socket, so that its connection can
  // be cut while the stored entries stay as they are. It signs in as the same account and gets a
  // gateway of its own.
  auto served = BackendSocketServer::listen(server, {}, clock);
  // Noted while the socket server still exists, since the client keeps the address it was given
  // and the replacement has to listen on the same port.
  const std::uint16_t port = served->port();
  const std::shared_ptr<Backend> away = connectRemoteBackend(served->url(), clock, clientOptions());
  runTask(away->authentication().signInWithCustomToken(customToken(accountId())));
  const auto remote = RivuFoundationGatewayImpl::create(
      away, clock, std::make_shared<RivuReadTelemetry>(clock, [](const std::string&) {}));
  std::vector<RivuHostReachabilityMap> seen;
  StreamSubscription subscription = remote->observeCurrentAccountHostReachability().listen(
      [&seen](const RivuHostReachabilityMap& reachability) { seen.push_back(reachability); });
  ASSERT_TRUE(test::spinUntil([&] { return !seen.empty() && seen.back().contains("a"); }));

  // Ends the socket server but not `server`, which still holds the entry, so the empty map comes
  // from the lost connection and not from a removal.
  served.reset();
  ASSERT_TRUE(test::spinUntil([&] { return seen.back().empty(); }));

  BackendSocketServerOptions again;
  again.port = port;
  served = BackendSocketServer::listen(server, again, clock);
  ASSERT_TRUE(test::spinUntil(
      [&] {
        // The client was given this clock, so a pause it keeps by the clock passes as the poll
        // repeats, one second at a time.
        clock.advance(std::chrono::seconds(1));
        return seen.back().contains("a");
      },
      std::chrono::seconds(30)));
  EXPECT_TRUE(seen.back().at("a").online);
  subscription.cancel();
}

TEST(RivuSurfacePresenceTest, EntriesCountForTheProjectChatUntilTheyExpire) {
  const Instant now = Instant::fromMillisecondsSinceEpoch(10'000);
  const auto entry = [](const char* state, std::int64_t expires,
                        const char* conversation = "project") {
    return Value{{"state", state},
                 {"updatedAtMillis", 9'000},
                 {"expiresAtMillis", expires},
                 {"conversationId", conversation}};
  };
  Value missingUpdate = entry("working", 20'000);
  missingUpdate.erase("updatedAtMillis");
  // Seen from 10'000, three children count. In `typing-last` and `typing-first`, typing wins over
  // the other live entry whatever the order of the two. The rest drop out: one expires exactly
  // now, one belongs to another conversation, one lacks its update time, one is idle and one is no
  // map of entries.
  const Value children{
      {"working", Value{{"e1", entry("working", 20'000)}}},
      {"typing-last", Value{{"e1", entry("thinking", 20'000)}, {"e2", entry("typing", 15'000)}}},
      {"typing-first", Value{{"e1", entry("typing", 15'000)}, {"e2", entry("checking", 12'000)}}},
      {"expired-now", Value{{"e1", entry("typing", 10'000)}}},
      {"other-chat", Value{{"e1", entry("typing", 20'000, "c-7")}}},
      {"no-update-time", Value{{"e1", missingUpdate}}},
      {"idle", Value{{"e1", entry("idle", 20'000)}}},
      {"not-a-map", Value("typing")},
  };
  using Activity = RivuConversationActivity;
  EXPECT_EQ(RivuSurfacePresence::presenceFor(now, children),
            (RivuSurfaceActivityMap{{"working", Activity::thinking},
                                    {"typing-last", Activity::typing},
                                    {"typing-first", Activity::typing}}));
  // The next moment to look again is the earliest expiry still ahead: 12'000, from the `checking`
  // entry, even though typing outranks it there until 15'000. The entry that ended at 10'000 no
  // longer counts.
  EXPECT_EQ(RivuSurfacePresence::nextExpiryMillis(now, children), 12'000);
  // At 20'000 the latest expiries are reached too, and an entry ends at its expiry, so nothing is
  // shown and there is no further moment to wait for.
  EXPECT_EQ(RivuSurfacePresence::presenceFor(Instant::fromMillisecondsSinceEpoch(20'000), children),
            RivuSurfaceActivityMap{});
  EXPECT_EQ(
      RivuSurfacePresence::nextExpiryMillis(Instant::fromMillisecondsSinceEpoch(20'000), children),
      std::nullopt);
}

TEST_F(FoundationHostsTest, SurfacePresenceEndsAtTheEntrysExpiryWithoutAWrite) {
  // The clock's reading is in microseconds and the entry's times are in milliseconds, so it is
  // divided by 1000.
  const std::int64_t nowMillis = clock.now().microsecondsSinceEpoch() / 1000;
  setRealtime("ostrel/v2/surface_presence/" + accountId(),
              Value{{"p1", Value{{"e1", Value{{"state", "working"},
                                              {"updatedAtMillis", nowMillis},
                                              {"expiresAtMillis", nowMillis + 5'000},
                                              {"conversationId", "project"}}}}}});
  std::vector<RivuSurfaceActivityMap> seen;
  StreamSubscription subscription = foundation->observeSurfacePresence().listen(
      [&seen](const RivuSurfaceActivityMap& presence) { seen.push_back(presence); });
  ASSERT_TRUE(test::spinUntil([&] { return !seen.empty(); }));
  EXPECT_EQ(seen.back(), (RivuSurfaceActivityMap{{"p1", RivuConversationActivity::thinking}}));
  // One millisecond short of the expiry the project is still shown; the next millisecond ends it.
  // Nothing is written in between, so the stream must wake by itself when the clock gets there.
  clock.advance(std::chrono::milliseconds(4'999));
  EXPECT_EQ(seen.back().size(), 1u);
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(test::spinUntil([&] { return seen.back().empty(); }));
  subscription.cancel();
}

TEST(RivuFoundationProjectCatalogTest, MembershipPathsAndActivityOrder) {
  using Catalog = RivuFoundationProjectCatalogStream;
  struct PathCase {
    const char* path;
    std::optional<std::string> projectId;
  };
  // Each path after the first differs from it in one respect: another organization, another
  // account, a membership of the organization instead of a project, and another version segment.
  // The matching path gives its project segment, `p1`, and the others give nothing.
  const PathCase paths[] = {
      {"ostrel/v2/organizations/o1/projects/p1/members/u1", "p1"},
      {"ostrel/v2/organizations/o2/projects/p1/members/u1", std::nullopt},
      {"ostrel/v2/organizations/o1/projects/p1/members/u2", std::nullopt},
      {"ostrel/v2/organizations/o1/members/u1", std::nullopt},
      {"ostrel/v1/organizations/o1/projects/p1/members/u1", std::nullopt},
  };
  for (const PathCase& c : paths) {
    EXPECT_EQ(Catalog::projectIdFromMembership(c.path, "o1", "u1"), c.projectId) << c.path;
  }
  const auto project = [](const char* name, const char* updated,
                          std::optional<std::string> recent) {
    Value map{{"name", name}, {"updatedAtIso8601", updated}};
    if (recent) map["recentActivityAtIso8601"] = *recent;
    return RivuFoundationProject::fromMap(name, map, "o1");
  };
  std::vector<RivuFoundationProject> projects = {
      project("older", "2026-01-01T00:00:00.000Z", "2026-03-01T00:00:00.000Z"),
      project("Zed", "2026-02-15T00:00:00.000Z", std::nullopt),
      project("newer", "2026-01-01T00:00:00.000Z", "2026-03-02T00:00:00.000Z"),
      project("Abe", "2026-02-15T00:00:00.000Z", std::nullopt),
  };
  // Recent activity counts in place of the update time where a project has it. `newer` (2 March)
  // and `older` (1 March) thus precede the two of 15 February, although their own update times lie
  // in January. Those two tie and go by name, Abe before Zed.
  Catalog::sortByActivity(projects);
  std::vector<std::string> names;
  for (const auto& sorted : projects) names.push_back(sorted.name);
  EXPECT_THAT(names, testing::ElementsAre("newer", "older", "Abe", "Zed"));
}

TEST(RivuFoundationProjectRecordTest, ProjectsAndDrawerRowsReadTheirFallbacks) {
  struct Case {
    const char* what;
    Value map;
    const char* path;
    bool embedsAppProject;
  };
  // A path may stand under an older key, and none at all reads as ".". With several keys present,
  // `pathInRepository` wins over `path`. A map with `baseBranch` and `repoPath` at its top level
  // also yields the embedded app project.
  const Case cases[] = {
      {"an older path key", Value{{"repositoryPath", "apps/web"}}, "apps/web", false},
      {"no path at all", Value::object(), ".", false},
      {"the newest key first", Value{{"pathInRepository", "a"}, {"path", "b"}}, "a", false},
      {"an older app shape", Value{{"baseBranch", "main"}, {"repoPath", "."}}, ".", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RivuFoundationProject project = RivuFoundationProject::fromMap("p1", c.map, "o1");
    EXPECT_EQ(project.pathInRepository, c.path);
    EXPECT_EQ(project.ticketPrefix, "RIVU");
    EXPECT_EQ(project.project.has_value(), c.embedsAppProject);
    // This returns a changed copy, and the change has to reach the embedded project too, where the
    // same path is kept a second time as repoPath.
    const RivuFoundationProject moved = project.withPathInRepository("sub/dir");
    EXPECT_EQ(moved.pathInRepository, "sub/dir");
    if (c.embedsAppProject) {
      EXPECT_EQ(moved.project->repoPath, "sub/dir");
    }
  }
  // A missing field has a fallback, but one of the wrong type is an error: text in place of the
  // boolean throws.
  EXPECT_ANY_THROW(RivuFoundationProject::fromMap("p1", Value{{"hostWorkReady", "yes"}}, "o1"));

  // The row is more lenient: an unknown activity state reads as idle, and a `project` that is an
  // array reads as an empty object. The absent prefix and path get the same fallbacks as above.
  const RivuProjectDrawerRow row =
      RivuProjectDrawerRow::fromMap("p1", Value{{"organizationId", "o1"},
                                                {"name", "Shop"},
                                                {"activityState", "sleeping"},
                                                {"project", Value::array({1, 2})},
                                                {"updatedAtIso8601", "2026-03-01T00:00:00.000Z"}});
  EXPECT_EQ(row.ticketPrefix, "RIVU");
  EXPECT_EQ(row.pathInRepository, ".");
  EXPECT_EQ(row.activityState, RivuProjectActivityState::idle);
  EXPECT_EQ(row.project, Value::object());
  // The conversion has to carry over the values defaulted in the row as well as those given in the
  // map.
  const RivuFoundationProject fromRow = row.foundationProject();
  EXPECT_EQ(fromRow.id, "p1");
  EXPECT_EQ(fromRow.name, "Shop");
  EXPECT_EQ(fromRow.ticketPrefix, "RIVU");
  EXPECT_EQ(fromRow.pathInRepository, ".");
  EXPECT_EQ(fromRow.updatedAtIso8601, "2026-03-01T00:00:00.000Z");
}

TEST_F(FoundationHostsTest, TheCatalogFollowsTheAccountsProjectMemberships) {
  const std::string organizationId = personalOrganizationId();
  EXPECT_TRUE(runTask(foundation->observeProjects(organizationId).first()).empty());

  std::vector<std::vector<RivuFoundationProject>> seen;
  StreamSubscription subscription =
      foundation->observeProjects(organizationId).listen([&seen](const auto& projects) {
        seen.push_back(projects);
      });
  const RivuFoundationProject shop =
      runTask(foundation->createProject({.idempotencyKey = "create-project-0000001",
                                         .organizationId = organizationId,
                                         .projectName = "Shop",
                                         .ticketPrefix = "SHOP"}));
  // Sets the two creation times apart, so that Blog is the more recent project.
  clock.advance(std::chrono::seconds(1));
  const RivuFoundationProject blog =
      runTask(foundation->createProject({.idempotencyKey = "create-project-0000002",
                                         .organizationId = organizationId,
                                         .projectName = "Blog",
                                         .ticketPrefix = "BLOG"}));
  const auto names = [&] {
    std::vector<std::string> found;
    for (const auto& project : seen.back()) found.push_back(project.name);
    return found;
  };
  // Shorter lists may come first, as the projects appear one after the other, so the test waits
  // for the list of two.
  ASSERT_TRUE(test::spinUntil([&] { return !seen.empty() && seen.back().size() == 2; }));
  EXPECT_THAT(names(), testing::ElementsAre("Blog", "Shop"));

  // Leaving a project takes it out of the list.
  removeTrusted("ostrel/v2/organizations/" + organizationId + "/projects/" + blog.id + "/members/" +
                accountId());
  ASSERT_TRUE(test::spinUntil([&] { return seen.back().size() == 1; }));
  EXPECT_THAT(names(), testing::ElementsAre("Shop"));
  EXPECT_EQ(seen.back()[0].id, shop.id);
  subscription.cancel();
}

TEST_F(FoundationHostsTest, TheCatalogWaitsForEveryFollowedProjectAndStopsWhenCancelled) {
  const std::string organization = "ostrel/v2/organizations/" + personalOrganizationId();
  // Both documents are needed: the active membership makes the catalog follow the project, and the
  // project's own document supplies the entry.
  for (const char* id : {"a", "b"}) {
    storeTrusted(organization + "/projects/" + id,
                 Value{{"id", id}, {"name", id}, {"updatedAtIso8601", "2026-03-01T00:00:00.000Z"}});
    storeTrusted(organization + "/projects/" + id + "/members/" + accountId(),
                 Value{{"accountId", accountId()}, {"status", "active"}});
  }
  std::vector<std::size_t> sizes;
  StreamSubscription subscription =
      foundation->observeProjects(personalOrganizationId()).listen([&sizes](const auto& projects) {
        sizes.push_back(projects.size());
      });
  ASSERT_TRUE(test::spinUntil([&] { return !sizes.empty(); }));
  // Never a list of one: the list waits for both documents' first answers.
  EXPECT_THAT(sizes, testing::Each(2u));
  // The membership stays behind here; the entry goes because the project's own document is gone.
  removeTrusted(organization + "/projects/b");
  ASSERT_TRUE(test::spinUntil([&] { return sizes.back() == 1; }));

  // Cancelled before its documents answered, a new catalog emits nothing.
  std::vector<std::size_t> late;
  RivuFoundationGatewayImpl::create(backend, clock, telemetry)
      ->observeProjects(personalOrganizationId())
      .listen([&late](const auto& projects) { late.push_back(projects.size()); })
      .cancel();
  // Gives a late answer the chance to arrive; without it the empty list would prove little.
  flushEvents();
  EXPECT_TRUE(late.empty());
  subscription.cancel();
}

TEST_F(FoundationHostsTest, RepositoriesAreListedMostRecentlyUpdatedFirst) {
  const std::string organizationId = personalOrganizationId();
  // The clock moves before each creation, so `repo-1` is one second younger than `repo-0`. The
  // storage keys differ, which keeps the two from being taken for one repository.
  for (int i = 0; i < 2; ++i) {
    clock.advance(std::chrono::seconds(1));
    runTask(foundation->createLocalRepositoryProject(
        {.defaultBranch = "main",
         .idempotencyKey = "create-local-project-000000" + std::to_string(i),
         .organizationId = organizationId,
         .projectName = "Project " + std::to_string(i),
         .projectRootPath = ".",
         .repositoryName = "repo-" + std::to_string(i),
         .repositoryStorageKey = "storage-key-" + std::to_string(i),
         .ticketPrefix = "P" + std::to_string(i)}));
  }
  const std::vector<RivuRepository> repositories =
      runTask(foundation->observeRepositories(organizationId).first());
  ASSERT_EQ(repositories.size(), 2u);
  EXPECT_EQ(repositories[0].name, "repo-1");
  EXPECT_EQ(repositories[1].name, "repo-0");
}

}  // namespace
}  // namespace trevix
