/*
 * Drives the project catalogue through a fake gateway and checks what it shows, selects and writes
 * back. A test usually builds the catalogue from cached data, starts it, pushes project lists or
 * makes a request, and flushes pending events before looking at the result. Two views matter
 * throughout: the shown state, which includes predictions not yet answered, and the confirmed
 * state, which follows the backend. Closed gates hold a backend call in flight, so that the order
 * of updates, deletions and creations can be observed. Creations run through an operation whose
 * two stages the test completes by hand.
 */
#include "catalog_fixture.h"

#include "base/async/timeout.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "projects/catalog/project_cache.h"
#include "support/error_matchers.h"

#include <gtest/gtest.h>

namespace trevix::projects_test {
namespace {

using namespace std::chrono_literals;
using test::FailsWithCode;
using test::ThrowsCode;

// Builds the cached value a catalogue starts from, with the same three keys that it later writes.
// The single "project" entry is left null, so the selection has to be resolved through the list.
Value cacheOf(const std::vector<RivuProject>& projects, const std::string& selectedId) {
  Value list = Value::array();
  for (const RivuProject& p : projects) list.push_back(p.toMap());
  return Value{{"projects", list}, {"selectedProjectId", selectedId}, {"project", Value()}};
}

// Wraps the failure as an exception pointer, so it can be handed to a stream, a gate or a
// completer without being thrown here. Tests compare the message with the notice shown to the
// user.
std::exception_ptr backendFailure(const std::string& message) {
  return std::make_exception_ptr(RivuFoundationException("unavailable", "test", message));
}

// ---- Warm start and the observed list

// An empty first list says "no projects" only when the server sent it: a cached empty list leaves
// the cached projects (and the selection) in place.
TEST_F(CatalogTest, AnEmptyFirstListEmptiesACachedCatalogOnlyWhenTheServerSentIt) {
  // Both passes share one fixture, so each starts with a new gateway and an empty record of bound
  // selections, and disposes its catalogue at the end.
  for (const bool fromCache : {true, false}) {
    SCOPED_TRACE(fromCache ? "from the cache" : "from the server");
    gateway = std::make_shared<FakeProjectsGateway>();
    bound.clear();
    build(cacheOf({project("a", "Alpha"), project("b", "Beta"), project("c", "Gamma")}, "b"), "b");
    start();
    EXPECT_EQ(shownIds(), (std::vector<std::string>{"a", "b", "c"}));
    // The two passes push the same empty list; only the flag differs.
    gateway->pushList({}, fromCache);
    flushEvents();
    if (fromCache) {
      EXPECT_EQ(shownIds(), (std::vector<std::string>{"a", "b", "c"}));
      EXPECT_EQ(selected(), "b");
    } else {
      EXPECT_TRUE(shownIds().empty());
      EXPECT_EQ(selected(), "");
    }
    // Either kind of list ends the loading state, even the cached one that changed nothing.
    EXPECT_FALSE(catalog->loading());
    catalog->dispose();
  }
}

TEST_F(CatalogTest, AnEmptyListAfterListedProjectsEmptiesTheCatalogAndClearsTheSelection) {
  build(cacheOf({project("a", "Alpha")}, "a"), "a");
  start();
  gateway->pushList({project("a", "Alpha"), project("b", "Beta")});
  flushEvents();
  EXPECT_EQ(selected(), "a");
  // Unlike at the warm start, a list with projects has already arrived, so an empty one is
  // believed even though it comes from the cache.
  gateway->pushList({}, /*fromCache=*/true);
  flushEvents();
  EXPECT_TRUE(shownIds().empty());
  EXPECT_EQ(selected(), "");
}

TEST_F(CatalogTest, AListWithoutTheSelectedProjectSelectsItsFirstProject) {
  // The remembered selection names a project that appears in no list.
  build(Value::object(), "gone");
  start();
  gateway->pushList({project("z", "Zulu"), project("m", "Mike")});
  flushEvents();
  // The list was pushed as z, m and is shown as m, z. The replacement selection is the first
  // project in shown order, Mike, and not the first one pushed.
  EXPECT_EQ(shownIds(), (std::vector<std::string>{"m", "z"}));
  EXPECT_EQ(selected(), "m");
  EXPECT_EQ(bound.back(), "m");
  // The catalog's three cache keys follow the confirmed list and the selection.
  ASSERT_FALSE(gateway->cacheWrites.empty());
  // Reading the last write is valid only because the assertion before it has ruled out an empty
  // record.
  const Value& written = gateway->cacheWrites.back();
  EXPECT_EQ(written["selectedProjectId"], "m");
  EXPECT_EQ(written["project"]["id"], "m");
  EXPECT_EQ(written["projects"].size(), 2u);
}

TEST_F(CatalogTest, WarmConversationCachesSeedAnEmptyCatalogAndSelectOneOfTheirProjects) {
  // Has to be in place before the catalogue is started, since that is when an empty catalogue is
  // seeded from the warm caches.
  gateway->warmCaches["w1"] = RivuProjectConversationCache{.project = project("w1", "Warm")};
  buildAndStart();
  EXPECT_EQ(shownIds(), (std::vector<std::string>{"w1"}));
  EXPECT_EQ(selected(), "w1");
  // Listed projects replace the seed; a warm cache of a project no longer listed goes.
  gateway->pushList({project("p", "Listed")});
  flushEvents();
  EXPECT_EQ(shownIds(), (std::vector<std::string>{"p"}));
  EXPECT_EQ(selected(), "p");
  // Searches the whole call record, so the removal may come before or after the other calls made
  // for the same list.
  EXPECT_NE(std::find(gateway->calls.begin(), gateway->calls.end(), "remove-warm-cache:w1"),
            gateway->calls.end());
}

TEST_F(CatalogTest, AFailingListStopsLoadingAndKeepsWhatIsShown) {
  build(cacheOf({project("a", "Alpha")}, "a"), "a");
  start();
  // A cached project is already shown, yet loading stays true until the observed list delivers
  // either a list or an error.
  EXPECT_TRUE(catalog->loading());
  gateway->lists.addError(backendFailure("offline"));
  flushEvents();
  EXPECT_FALSE(catalog->loading());
  EXPECT_EQ(shownIds(), (std::vector<std::string>{"a"}));
}

// ---- Notes, updates and dismissed failures

TEST_F(CatalogTest, ASentMessageMovesItsProjectUpInTheLastMessagedOrderOnce) {
  buildAndStart();
  catalog->updateProjectSortOrder(RivuProjectSortOrder::lastMessaged);
  // Alpha has the later time and so leads under this order. The note for Beta, one day later
  // still, swaps them at once, without any event being flushed.
  gateway->pushList({project("a", "Alpha", "2027-01-02T00:00:00Z"),
                     project("b", "Beta", "2027-01-01T00:00:00Z")});
  flushEvents();
  EXPECT_EQ(shownIds(), (std::vector<std::string>{"a", "b"}));
  catalog->noteProjectMessageSent("b", "2027-01-03T00:00:00Z");
  EXPECT_EQ(shownIds(), (std::vector<std::string>{"b", "a"}));
  // An older backend snapshot keeps the note.
  gateway->pushList({project("a", "Alpha", "2027-01-02T00:00:00Z"),
                     project("b", "Beta", "2027-01-01T00:00:00Z")});
  flushEvents();
  EXPECT_EQ(shownIds(), (std::vector<std::string>{"b", "a"}));
  // The same time again changes and writes nothing.
  const std::size_t writes = gateway->cacheWrites.size();
  // Repeats the note with an equal time and compares the number of cache writes, since an
  // unchanged order alone would not reveal a needless write.
  catalog->noteProjectMessageSent("b", "2027-01-03T00:00:00Z");
  EXPECT_EQ(gateway->cacheWrites.size(), writes);
}

TEST_F(CatalogTest, UpdatesOfAPendingUnknownOrDeletedProjectAreRefused) {
  buildAndStart();
  gateway->pushList({project("a", "Alpha"), project("b", "Beta")});
  flushEvents();
  // Holds the deletion in flight, so that "b" is still being deleted when its update is tried. The
  // gate is opened at the end to let the held call finish.
  gateway->gate("delete").close();
  catalog->startProjectDeletion(project("b", "Beta"));
  // The cases cover four separate checks: a blank id, a project under deletion, a provisional id
  // and an id that is in no list. The last two share a message, as neither is a project the
  // backend could save.
  const struct {
    RivuProject project;
    const char* message;
  } cases[] = {
      {project(" ", "Blank"), "A project identity is required before saving."},
      {project("b", "Beta"), "This project is being deleted."},
      {project("predicted-project-1", "Pending"),
       "An available project is required before saving."},
      {project("x", "Unknown"), "An available project is required before saving."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.project.id);
    EXPECT_THAT(catalog->updateProject(c.project), FailsWithCode("invalid_state", c.message));
  }
  gateway->gate("delete").open();
}

TEST_F(CatalogTest, AFailedUpdateRestoresTheProjectAndSucceededOnesStay) {
  buildAndStart();
  gateway->pushList({project("a", "Alpha")});
  flushEvents();
  // With the gate closed the rename is only predicted: the shown state has the new name while the
  // confirmed state keeps the old one.
  gateway->gate("update").close();
  Future<RivuProject> renaming = toFuture(catalog->updateProject(project("a", "Renamed")));
  EXPECT_EQ(namesOf(catalog->state().projects), std::vector<std::string>{"Renamed"});
  EXPECT_EQ(namesOf(catalog->confirmedState().projects), std::vector<std::string>{"Alpha"});
  // The failure is armed while the call waits at the gate, and takes effect once the gate opens.
  // The prediction is then withdrawn and the confirmed name shows again.
  gateway->failNext("update", backendFailure("refused"));
  gateway->gate("update").open();
  flushEvents();
  EXPECT_TRUE(renaming.hasError());
  EXPECT_EQ(namesOf(catalog->state().projects), std::vector<std::string>{"Alpha"});
  // The armed failure was used up by the first update. This one succeeds, and its result enters
  // the confirmed state without a new list being pushed.
  runTask(catalog->updateProject(project("a", "Saved")));
  EXPECT_EQ(namesOf(catalog->confirmedState().projects), std::vector<std::string>{"Saved"});
}

// The dismissal hides only the failure: a rename that arrives meanwhile shows.
TEST_F(CatalogTest, ADismissedFailureShowsIdleUntilTheBackendStopsReportingIt) {
  RivuProject failed = project("a", "Alpha");
  failed.activityState = RivuProjectActivityState::failed;
  build(cacheOf({failed}, "a"), "a");
  start();
  // Without an id the dismissal applies to the selected project, here "a".
  runTask(catalog->dismissProjectFailureOf(std::nullopt));
  ASSERT_EQ(catalog->state().projects.size(), 1u);
  EXPECT_EQ(catalog->state().projects[0].activityState, RivuProjectActivityState::idle);
  // The backend still reports the failure in this newer version of the project. The name is taken
  // over while the state stays idle, so the dismissal covers one field and not the whole record.
  RivuProject renamed = failed;
  renamed.name = "Renamed";
  renamed.updatedAtIso8601 = "2027-02-01T00:00:00Z";
  gateway->pushList({renamed});
  flushEvents();
  EXPECT_EQ(catalog->state().projects[0].name, "Renamed");
  EXPECT_EQ(catalog->state().projects[0].activityState, RivuProjectActivityState::idle);
  // Once the backend no longer reports it, the prediction is done.
  RivuProject recovered = renamed;
  recovered.activityState = RivuProjectActivityState::working;
  gateway->pushList({recovered});
  flushEvents();
  EXPECT_EQ(catalog->state().projects[0].activityState, RivuProjectActivityState::working);
  // A project that is not failed is left alone.
  runTask(catalog->dismissProjectFailureOf(std::string("a")));
  EXPECT_EQ(catalog->state().projects[0].activityState, RivuProjectActivityState::working);
}

// ---- Creation

// A creation operation the test completes: it binds the backend's id when asked, then returns.
struct HeldCreation {
  // Two separate points to hold the operation at: the first releases the backend's answer and with
  // it the binding of the id, the second decides the operation's return value or error.
  Completer<void> backendAnswered;
  Completer<ProjectCreationResult> result;
  // Whether the backend's answer made the project (and so binds its id).
  bool binds = true;

  // The returned callable passes its captures on as arguments to a static coroutine. Arguments are
  // copied into the coroutine's frame, while captures belong to the lambda object, which may be
  // gone after the first suspension. The raw pointer to this object is not kept alive by that, so
  // it must outlive the operation.
  ProjectCatalogProviderImpl::CreationOperation operation(
      std::weak_ptr<ProjectCatalogProviderImpl> catalog, std::string backendId,
      std::string provisionalId) {
    return [this, catalog, backendId, provisionalId]() -> QCoro::Task<ProjectCreationResult> {
      return run(this, catalog, backendId, provisionalId);
    };
  }
  static QCoro::Task<ProjectCreationResult> run(HeldCreation* held,
                                                std::weak_ptr<ProjectCatalogProviderImpl> weak,
                                                std::string backendId, std::string provisionalId) {
    // Both futures are taken before the first suspension. The held object is still read once after
    // it, for the binds flag, so it must live at least until then.
    const Future<void> answered = held->backendAnswered.future();
    const Future<ProjectCreationResult> result = held->result.future();
    co_await answered;
    const auto catalog = weak.lock();
    // The weak pointer keeps a running operation from holding the catalogue alive, and nothing is
    // bound if the catalogue has gone. With binds off, the catalogue never learns a backend id, as
    // when the project was not made.
    if (catalog && held->binds) catalog->bindProjectCreationCanonicalId(backendId, provisionalId);
    co_return co_await result;
  }
};

// Starts each test with one listed project, "a", which the catalogue selects. Tests that need more
// push a longer list themselves.
class CatalogCreationTest : public CatalogTest {
 protected:
  void SetUp() override {
    buildAndStart();
    gateway->pushList({project("a", "Alpha")});
    flushEvents();
  }
  // The id has to come from the catalogue, because a creation is refused for any project without a
  // provisional identity.
  RivuProject provisional(const std::string& name) {
    return project(catalog->newProvisionalProjectId(), name);
  }
  bool shows(const std::string& id) const {
    const auto ids = shownIds();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }
  // The updates and deletions the backend was asked for, in order.
  std::vector<std::string> backendCalls() const {
    std::vector<std::string> calls;
    for (const std::string& call : gateway->calls) {
      if (call.starts_with("update:") || call.starts_with("delete:")) calls.push_back(call);
    }
    return calls;
  }
  // Counts rows by name and not by id, which exposes a project shown twice under its provisional
  // and its backend id.
  std::size_t rowsNamed(const std::string& name) const {
    const auto names = namesOf(catalog->state().projects);
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
  }

  HeldCreation held;
};

TEST_F(CatalogCreationTest, ACreatedProjectIsPendingThenShownOnceAndSelectedWhenListed) {
  const RivuProject pending = provisional("Rocket");
  catalog->startProjectCreation(held.operation(catalog, "created-9", pending.id), pending);
  EXPECT_TRUE(shows(pending.id));
  // Rocket is at index 1 because it sorts after Alpha.
  EXPECT_TRUE(ProjectCatalogProviderImpl::isPendingProject(catalog->state().projects[1]));
  // The backend's project is listed while the operation still runs: one row, the pending one.
  held.backendAnswered.complete();
  // The binding ties "created-9" to the pending row, so the listed project does not add a second
  // one. The row keeps its provisional id, and the selection stays where it was, until the
  // operation returns.
  gateway->pushList({project("a", "Alpha"), project("created-9", "Rocket")});
  flushEvents();
  EXPECT_EQ(rowsNamed("Rocket"), 1u);
  EXPECT_TRUE(shows(pending.id));
  EXPECT_EQ(selected(), "a");
  held.result.complete(ProjectCreationResult{.project = project("created-9", "Rocket")});
  flushEvents();
  EXPECT_EQ(shownIds(), (std::vector<std::string>{"a", "created-9"}));
  EXPECT_EQ(selected(), "created-9");
  EXPECT_FALSE(catalog->projectCreationFailure());
}

// Once listed, the list speaks for the project: a rename by another client right after the
// creation shows.
TEST_F(CatalogCreationTest, AProjectRenamedElsewhereRightAfterItsCreationShowsTheNewName) {
  const RivuProject pending = provisional("Rocket");
  catalog->startProjectCreation(held.operation(catalog, "created-9", pending.id), pending);
  // Both stages and the list are ready before events are flushed, so the creation is settled and
  // listed within one flush.
  held.backendAnswered.complete();
  held.result.complete(ProjectCreationResult{.project = project("created-9", "Rocket")});
  gateway->pushList({project("a", "Alpha"), project("created-9", "Rocket")});
  flushEvents();
  EXPECT_EQ(selected(), "created-9");
  // The later update time marks this as the newer version. A creation result that still overrode
  // the list would keep showing "Rocket".
  gateway->pushList({project("a", "Alpha"),
                     project("created-9", "Rocket Science", "2027-01-02T00:00:00.000000Z")});
  flushEvents();
  EXPECT_EQ(namesOf(catalog->state().projects),
            (std::vector<std::string>{"Alpha", "Rocket Science"}));
  EXPECT_FALSE(catalog->projectCreationFailure());
}

TEST_F(CatalogCreationTest, AUserSelectionDuringTheCreationIsKept) {
  gateway->pushList({project("a", "Alpha"), project("b", "Beta")});
  flushEvents();
  const RivuProject pending = provisional("Rocket");
  catalog->startProjectCreation(held.operation(catalog, "created-9", pending.id), pending);
  // The choice is made while the creation is pending, so the new project appears in the list
  // without taking the selection.
  userSelects("b");
  held.backendAnswered.complete();
  held.result.complete(ProjectCreationResult{.project = project("created-9", "Rocket")});
  gateway->pushList({project("a", "Alpha"), project("b", "Beta"), project("created-9", "Rocket")});
  flushEvents();
  EXPECT_EQ(selected(), "b");
}

// A created project that is not listed within 30 seconds is a failure of a created project, and
// its prediction gives way to the list.
TEST_F(CatalogCreationTest, ACreatedProjectThatIsNotListedWithin30SecondsRecordsAFailure) {
  const RivuProject pending = provisional("Rocket");
  catalog->startProjectCreation(held.operation(catalog, "created-9", pending.id), pending);
  held.backendAnswered.complete();
  held.result.complete(ProjectCreationResult{.project = project("created-9", "Rocket")});
  flushEvents();
  // The operation has returned but no list has named the project, so it is shown from the result
  // alone.
  EXPECT_TRUE(shows("created-9"));
  // 29 seconds leave the wait open and one more reaches the limit of 30. Then the failure is
  // recorded, the predicted row goes and the selection returns to "a".
  advance(29s);
  flushEvents();
  EXPECT_FALSE(catalog->projectCreationFailure());
  advance(1s);
  flushEvents();
  ASSERT_TRUE(catalog->projectCreationFailure());
  EXPECT_TRUE(catalog->projectCreationFailure()->projectCreated);
  EXPECT_EQ(catalog->projectCreationFailure()->projectName, "Rocket");
  EXPECT_FALSE(shows("created-9"));
  EXPECT_EQ(selected(), "a");
}

TEST_F(CatalogCreationTest, AFailedOperationSaysWhetherTheProjectWasCreated) {
  // The loop's flag hides the fixture's member of the same name. It decides whether the id gets
  // bound before the error, and the recorded failure must report just that.
  for (const bool bound : {false, true}) {
    SCOPED_TRACE(bound ? "after the backend's id was bound" : "before the project existed");
    // Made anew for each pass, so that neither completer has been completed before.
    HeldCreation creation;
    creation.binds = bound;
    const RivuProject pending = provisional("Rocket");
    catalog->startProjectCreation(creation.operation(catalog, "created-9", pending.id), pending);
    creation.backendAnswered.complete();
    creation.result.completeError(backendFailure("The backend refused."));
    flushEvents();
    EXPECT_FALSE(shows(pending.id));
    ASSERT_TRUE(catalog->projectCreationFailure());
    EXPECT_EQ(catalog->projectCreationFailure()->projectCreated, bound);
    EXPECT_EQ(catalog->projectCreationFailure()->message, "The backend refused.");
    // Clears the notice, so the next pass cannot pass its check on the failure left by this one.
    catalog->dismissProjectCreationFailure();
    EXPECT_FALSE(catalog->projectCreationFailure());
  }
}

TEST_F(CatalogCreationTest, OnlyAProvisionalProjectStartsACreation) {
  // The refusal is thrown by the call itself and not delivered later through a task, and no
  // pending row is left behind.
  EXPECT_THAT(
      [&] { catalog->startProjectCreation(held.operation(catalog, "x", "a"), project("a", "A")); },
      ThrowsCode("invalid_state", "A provisional project identity is required."));
  EXPECT_EQ(shownIds(), std::vector<std::string>{"a"});
}

// ---- Deletion and its ordering with updates and creations

TEST_F(CatalogCreationTest, ADeletionReachesTheBackendOnlyAfterTheProjectsUpdateSettled) {
  // The update is held at the gate, so the deletion is requested while it is unsettled. The row
  // disappears at once, but the backend sees only the update until the gate opens.
  gateway->gate("update").close();
  Future<RivuProject> renaming = toFuture(catalog->updateProject(project("a", "Renamed")));
  catalog->startProjectDeletion(project("a", "Alpha"));
  flushEvents();
  EXPECT_TRUE(shownIds().empty());
  EXPECT_EQ(backendCalls(), std::vector<std::string>{"update:a"});
  gateway->gate("update").open();
  flushEvents();
  EXPECT_EQ(backendCalls(), (std::vector<std::string>{"update:a", "delete:a"}));
  // The update's result does not bring the deleted project back.
  EXPECT_TRUE(shownIds().empty());
}

TEST_F(CatalogCreationTest, ACreationStartsItsBackendCallsOnlyAfterTheDeletionsInFlight) {
  // Keeps the deletion in flight while the creation is started.
  gateway->gate("delete").close();
  catalog->startProjectDeletion(project("a", "Alpha"));
  bool started = false;
  const RivuProject pending = provisional("Rocket");
  // Taken after the deletion has begun and before the creation starts, so it covers exactly that
  // deletion. The creation operation waits on it before doing its own work.
  const Future<void> deletions = catalog->waitForPendingProjectDeletions();
  catalog->startProjectCreation(
      [&started, deletions]() -> QCoro::Task<ProjectCreationResult> {
        // The inner lambda captures nothing and gets what it needs as arguments, which live in the
        // coroutine's frame across the wait. The flag is a local of the test, so the operation
        // must pass this point before the test ends.
        return [](bool* flag, Future<void> wait) -> QCoro::Task<ProjectCreationResult> {
          co_await wait;
          *flag = true;
          co_return ProjectCreationResult{.project = project("created-1", "Rocket")};
        }(&started, deletions);
      },
      pending);
  flushEvents();
  EXPECT_FALSE(started);
  gateway->gate("delete").open();
  flushEvents();
  EXPECT_TRUE(started);
}

TEST_F(CatalogCreationTest, DeletingTheSelectedProjectSelectsTheFirstOtherOne) {
  gateway->pushList({project("a", "Alpha"), project("b", "Beta"), project("c", "Gamma")});
  flushEvents();
  catalog->startProjectDeletion(project("a", "Alpha"));
  catalog->startProjectDeletion(project("a", "Alpha"));  // already under way: nothing more
  flushEvents();
  // Two requests for the same project must give one backend call.
  EXPECT_EQ(std::count(gateway->calls.begin(), gateway->calls.end(), "delete:a"), 1);
  EXPECT_EQ(selected(), "b");
  // The project stays hidden until the list drops it.
  gateway->pushList({project("a", "Alpha"), project("b", "Beta"), project("c", "Gamma")});
  // The backend call has finished, yet this list still contains "a" and must not bring it back.
  // Only a list without the project ends its deletion.
  flushEvents();
  EXPECT_EQ(shownIds(), (std::vector<std::string>{"b", "c"}));
  gateway->pushList({project("b", "Beta"), project("c", "Gamma")});
  flushEvents();
  EXPECT_FALSE(catalog->isDeleting("a"));
}

TEST_F(CatalogCreationTest, AFailedDeletionBringsTheProjectBackWithItsNotice) {
  // Armed before the deletion is requested, as no gate holds the call back here.
  gateway->failNext("delete", backendFailure("Archiving failed."));
  catalog->startProjectDeletion(project("a", "Alpha"));
  flushEvents();
  EXPECT_EQ(shownIds(), std::vector<std::string>{"a"});
  ASSERT_TRUE(catalog->projectDeletionFailure());
  EXPECT_EQ(catalog->projectDeletionFailure()->projectName, "Alpha");
  EXPECT_EQ(catalog->projectDeletionFailure()->message, "Archiving failed.");
  EXPECT_FALSE(catalog->isDeleting("a"));
}

TEST_F(CatalogCreationTest, CreationKeysAreReusedForTheSameOperationUntilItReturns) {
  // Reserves a key for one combination of organization, name and the other arguments; repeated
  // requests for that combination must return it.
  const std::string first =
      catalog->reserveProjectCreationIdempotencyKey("org", "Shop", ".", "storage", "shop");
  // The clock moves on before the second request, so an equal key was kept and not made again from
  // the same instant. The request also differs in the blanks around "org" and the case of the last
  // argument, neither of which makes it another operation.
  advance(1s);
  EXPECT_EQ(catalog->reserveProjectCreationIdempotencyKey(" org ", "Shop", ".", "storage", "SHOP"),
            first);
  const std::string renamed =
      catalog->reserveProjectCreationIdempotencyKey("org", "Shop 2", ".", "storage", "SHOP");
  EXPECT_NE(renamed, first);
  // A release counts only with the key that is reserved. This one names another key, so the
  // reservation stands; the release with the right key below ends it, and the next request gets a
  // new key.
  catalog->releaseProjectCreationIdempotencyKey("another-key", "org", "Shop", ".", "storage",
                                                "SHOP");
  EXPECT_EQ(catalog->reserveProjectCreationIdempotencyKey("org", "Shop", ".", "storage", "SHOP"),
            first);
  catalog->releaseProjectCreationIdempotencyKey(first, "org", "Shop", ".", "storage", "SHOP");
  EXPECT_NE(catalog->reserveProjectCreationIdempotencyKey("org", "Shop", ".", "storage", "SHOP"),
            first);
}

}  // namespace
}  // namespace trevix::projects_test
