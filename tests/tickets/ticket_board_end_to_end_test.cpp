// The ticket board over the workspace gateway on the embedded backend: binding, the cache, the
// commands and the event log, end to end.

#include "backend/contract/ticket_callables.h"
#include "backend/embedded/client/embedded_preferences_store.h"
#include "base/log.h"
#include "gateway/core/call_callable.h"
#include "gateway/workspace/rivu_client_cache.h"
#include "shell/navigation/navigation_provider.h"
#include "support/run_task.h"
#include "tickets/actions/ticket_actions_provider_impl.h"
#include "tickets/actions/workspace_ticket_board_gateway.h"
#include "tickets/board/ticket_cache.h"
#include "workspace/workspace_gateway_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trevix {
namespace {

using ::testing::UnorderedElementsAreArray;
using Section = RivuTicketBoardSection;

// Holds the state that outlasts a single provider: the cache, the log and the navigation stay for
// the whole test while makeProvider swaps the provider. That lets a test reopen the board with a
// second provider and see what the first one stored. A test calls makeProvider first, then select,
// and waits with spinUntil for the board to settle.
class TicketBoardEndToEndTest : public test::WorkspaceGatewayTest {
 protected:
  void TearDown() override {
    // The provider is disposed before the base fixture tears down, because its gateway works
    // through the fixture's workspace. It is still null when a test ends before makeProvider.
    if (provider) provider->dispose();
    WorkspaceGatewayTest::TearDown();
  }

  // Replaces the provider but hands the new one the same cache, so the new one can open on the
  // stored board. The navigation needs no rebuilding: its callback reads the provider member when
  // it is called, and so reaches the current one.
  void makeProvider() {
    if (provider) provider->dispose();
    provider = TicketActionsProviderImpl::create(
        {.accountId = accountId(),
         .cacheEnabled = true,
         .gateway = std::make_shared<WorkspaceTicketBoardGateway>(workspace, cache),
         .navigation = ticketNavigation,
         .clock = &clock,
         .log = &log});
  }
  // Needs a provider, since the navigation's callback dereferences it to bind the project. The
  // tests pass an empty id to leave the project before they bind it again.
  void select(const std::string& id) { test::runTask(navigation->selectProject(id)); }

  // Returns a copy, so the result stays usable when the provider's list changes. A missing ticket
  // gives nullopt, which is why tests wait for shown(id) before they dereference it.
  std::optional<RivuTicket> shown(const std::string& ticketId) const {
    for (const RivuTicket& ticket : provider->tickets()) {
      if (ticket.id == ticketId) return ticket;
    }
    return std::nullopt;
  }
  std::vector<std::string> shownIds() const {
    std::vector<std::string> ids;
    for (const RivuTicket& ticket : provider->tickets()) ids.push_back(ticket.id);
    return ids;
  }
  // The backend's board, every section read to its end.
  std::vector<std::pair<std::string, std::string>> backendBoard() {
    std::vector<std::pair<std::string, std::string>> cards;
    for (Section section : TicketBoardWindows::kSections) {
      // The cursor starts empty again for each section, so no section is read from the place where
      // the previous one ended.
      std::optional<std::string> after;
      while (true) {
        const RivuTicketBoardWindow page =
            test::runTask(workspace->loadTicketBoardSectionPage(after, 20, projectId, section));
        for (const auto& change : page.changes) {
          cards.emplace_back(change.ticketId, change.entry.ticket.title);
        }
        if (page.reachedEnd) break;
        // The next page continues after the last board order of this one. The loop leaves through
        // reachedEnd alone, so a full page of 20 does not end the section by itself.
        after = page.lastBoardOrder;
      }
    }
    return cards;
  }
  // Gives the same id and title pairs as backendBoard, so the two can be compared directly. The
  // tests compare them without regard to order, because the provider's list and the
  // section-by-section read may order cards differently.
  std::vector<std::pair<std::string, std::string>> shownBoard() const {
    std::vector<std::pair<std::string, std::string>> cards;
    for (const RivuTicket& ticket : provider->tickets()) {
      cards.emplace_back(ticket.id, ticket.title);
    }
    return cards;
  }
  // Closes the ticket as the backend's own work does, and has the board projection rebuilt.
  void completeTicket(const std::string& ticketId) {
    // Writes the ticket's fields directly instead of going through a ticket command, so the
    // projection refresh has to be called separately afterwards.
    mergeTrusted("ostrel/v2/organizations/" + organizationId + "/projects/" + projectId +
                     "/tickets/" + ticketId,
                 {{"state", "completed"}, {"completedAtIso8601", "2026-12-16T12:00:00.000Z"}});
    test::runTask(callCallable<contract::RefreshSurfaceProjections>(
        backend->services().functions, {.projectId = projectId, .cursor = std::nullopt}));
  }
  // The planned tickets as the board shows them: the predicted board order.
  std::vector<std::string> shownPlanned() const {
    const TicketBoardEntries entries =
        provider->state().boardEntriesByTicketId().value_or(TicketBoardEntries{});
    // The pointers refer into the local entries map, which stays unchanged until the ids have been
    // copied out.
    std::vector<const RivuTicketBoardEntry*> planned;
    for (const auto& [id, entry] : entries) {
      // The section is derived from the board order and not from the ticket's status, so a
      // predicted order counts here before the backend confirms it.
      if (RivuSurfaceProjectionValues::sectionForOrder(entry.boardOrder) == Section::planned) {
        planned.push_back(&entry);
      }
    }
    // The map iterates by ticket id, so the entries need sorting by the board's own comparison to
    // give the order a user sees.
    std::sort(planned.begin(), planned.end(), [](const auto* a, const auto* b) {
      return TicketBoardSectionWindow::compare(*a, *b);
    });
    std::vector<std::string> ids;
    for (const auto* entry : planned) ids.push_back(entry->ticket.id);
    return ids;
  }
  // True once a snapshot is there and no synchronization or failure is under way. It says nothing
  // about which tickets have arrived, so the tests join it with a check for the tickets they need.
  bool boardLive() const {
    const TicketBoardSyncState sync = provider->synchronizationFor(projectId);
    return sync.hasSnapshot && !sync.isSynchronizing && !sync.failure;
  }

  // Members are initialized in declaration order: the log takes the sink, and the ticket
  // navigation below takes the navigation.
  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  DebugLog log{clock, sink};
  std::shared_ptr<RivuClientCache> cache =
      RivuClientCache::create(EmbeddedPreferencesStore::create(":memory:"));
  std::shared_ptr<TicketActionsProviderImpl> provider;
  std::shared_ptr<NavigationProviderImpl> navigation = std::make_shared<NavigationProviderImpl>(
      "", [this](std::string id) { return provider->bindProject(std::move(id)); });
  // The project lookup finds nothing and the second callback finishes at once, as these tests stay
  // on the board.
  std::shared_ptr<TicketNavigationAdapter> ticketNavigation =
      std::make_shared<TicketNavigationAdapter>(
          navigation, [](std::string) -> std::optional<RivuProject> { return std::nullopt; },
          [](std::string, bool) -> QCoro::Task<void> { co_return; });
};

TEST_F(TicketBoardEndToEndTest, BindingFillsTheSectionsAndTheCacheOpensTheBoardNextTime) {
  const std::string planned = accept("Checkout", 1).ticketId;
  const std::string queued = accept("Basket", 2, RivuTicketLifecycle::queued).ticketId;
  makeProvider();
  select(projectId);
  ASSERT_TRUE(test::spinUntil([&] { return boardLive() && shown(planned) && shown(queued); }));
  EXPECT_EQ(shown(planned)->status, RivuTicketStatus::planned);
  EXPECT_TRUE(provider->windowsFor(projectId)->windowFor(Section::planned).live);
  // The cache may be written later than the board goes live. Without this wait the second provider
  // could open on a board that lacks one of the two tickets.
  ASSERT_TRUE(test::spinUntil([&] {
    const std::optional<Value> board = cache->readTicketBoardAvailable(accountId(), projectId);
    return board && TicketCache::decode(*board, projectId).tickets().size() == 2;
  }));

  // A new provider shows the cached board before the backend has answered.
  select("");
  makeProvider();
  select(projectId);
  // Checked right after the selection, without spinning. Together with the next check, that no
  // window has reported live, it shows that these tickets came from the cache.
  EXPECT_THAT(shownIds(), UnorderedElementsAreArray({planned, queued}));
  EXPECT_FALSE(provider->windowsFor(projectId)->hasReportedLive());
  EXPECT_TRUE(test::spinUntil([&] { return boardLive(); }));
}

TEST_F(TicketBoardEndToEndTest, AQueuedTicketShowsPredictedThenItsJobConfirmsIt) {
  const std::string id = accept("Checkout", 1).ticketId;
  makeProvider();
  select(projectId);
  ASSERT_TRUE(test::spinUntil([&] { return boardLive() && shown(id); }));

  // The task is kept and not yet driven to its end, so the next two checks see the prediction
  // while the command is still open.
  auto queueing = provider->queueTicket(*provider->ticketById(id));
  EXPECT_EQ(shown(id)->status, RivuTicketStatus::queued);
  EXPECT_EQ(provider->predictedState().pendingCount(), 1u);
  test::runTask(std::move(queueing));
  ASSERT_TRUE(test::spinUntil([&] { return provider->predictedState().pendingCount() == 0; }));
  const std::vector<RivuJob> jobs = provider->state().selectedProjectJobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].ticketId, id);
  // rfind with position 0 tests for a prefix. npos means the job's id is not a predicted one, so
  // the backend's job has taken the place of the prediction.
  EXPECT_EQ(jobs[0].id.rfind("job-predicted-", 0), std::string::npos);
  EXPECT_EQ(shown(id)->status, RivuTicketStatus::queued);
}

TEST_F(TicketBoardEndToEndTest, ACompletedTicketIsDeleted) {
  const std::string done = accept("Checkout", 1).ticketId;
  completeTicket(done);
  const std::string kept = accept("Basket", 2).ticketId;
  makeProvider();
  select(projectId);
  ASSERT_TRUE(test::spinUntil([&] { return boardLive() && shown(done) && shown(kept); }));
  EXPECT_EQ(shown(done)->status, RivuTicketStatus::merged);
  EXPECT_TRUE(provider->windowsFor(projectId)->windowFor(Section::completed).contains(done));

  test::runTask(provider->deleteTicket(*provider->ticketById(done)));
  EXPECT_FALSE(shown(done));
  // Waits for both the prediction to clear and the window to drop its entry. The check after it
  // then proves that the ticket stays away once no prediction hides it.
  ASSERT_TRUE(test::spinUntil([&] {
    return provider->predictedState().pendingCount() == 0 &&
           !provider->windowsFor(projectId)->entryFor(done);
  }));
  EXPECT_FALSE(shown(done));
  EXPECT_TRUE(shown(kept));
}

TEST_F(TicketBoardEndToEndTest,
       AfterMoreChangesThanTheEventLogKeepsTheBoundBoardMatchesTheBackend) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(accept("Ticket " + std::to_string(i), i).ticketId);
  makeProvider();
  select(projectId);
  ASSERT_TRUE(test::spinUntil([&] { return boardLive() && shownIds().size() == 3; }));

  select("");
  // The changes happen while no project is bound, so the board has to catch up on them later. They
  // rotate over three tickets, 45 each; the last, change 134, goes to ids[2], since 134 % 3 is 2.
  for (int change = 0; change < 135; ++change) {
    RivuTicket ticket = *test::runTask(
        workspace->readTicket(projectId, ids[static_cast<std::size_t>(change) % ids.size()]));
    ticket.title = "Title " + std::to_string(change);
    clock.advance(std::chrono::milliseconds(1));  // a new idempotency key
    test::runTask(workspace->updateTicketDetails(ticket));
  }
  // Accepted after all the edits, this ticket is not in the cached board. Once it is shown, the
  // board has gone past its cached content.
  const std::string added = accept("Late", 9).ticketId;
  select(projectId);
  ASSERT_TRUE(test::spinUntil([&] { return boardLive() && shown(added); }));
  EXPECT_THAT(shownBoard(), UnorderedElementsAreArray(backendBoard()));

  // While bound, too: the batches keep the newest events.
  for (int change = 0; change < 135; ++change) {
    RivuTicket ticket = *test::runTask(workspace->readTicket(projectId, ids[0]));
    ticket.title = "Bound " + std::to_string(change);
    clock.advance(std::chrono::milliseconds(1));
    test::runTask(workspace->updateTicketDetails(ticket));
  }
  // Waits for the last title, as the board may pass through earlier ones on its way.
  ASSERT_TRUE(test::spinUntil(
      [&] { return boardLive() && shown(ids[0]) && shown(ids[0])->title == "Bound 134"; }));
  EXPECT_THAT(shownBoard(), UnorderedElementsAreArray(backendBoard()));
}

TEST_F(TicketBoardEndToEndTest, AReorderedPlannedTicketKeepsItsPlaceAfterTheBoardSyncs) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(accept("Ticket " + std::to_string(i), i).ticketId);
  makeProvider();
  select(projectId);
  ASSERT_TRUE(test::spinUntil([&] { return boardLive() && shownPlanned().size() == 3; }));
  const std::vector<std::string> before = shownPlanned();

  // Rotates the order, so [a, b, c] becomes [b, c, a]. Every ticket moves, and none can match by
  // having kept its old place.
  const std::vector<std::string> request = {before[1], before[2], before[0]};
  test::runTask(provider->reorderTickets(request));
  EXPECT_EQ(shownPlanned(), request);
  ASSERT_TRUE(test::spinUntil([&] { return provider->predictedState().pendingCount() == 0; }));
  // The same order is checked again after the prediction has cleared, so now it has to come from
  // the synchronized board. The backend's own page is compared last, in order.
  EXPECT_EQ(shownPlanned(), request);
  std::vector<std::string> backendPlanned;
  const RivuTicketBoardWindow page = test::runTask(
      workspace->loadTicketBoardSectionPage(std::nullopt, 20, projectId, Section::planned));
  for (const auto& change : page.changes) backendPlanned.push_back(change.ticketId);
  EXPECT_EQ(backendPlanned, request);
}

TEST_F(TicketBoardEndToEndTest, AnEditedTitleOfAQueuedTicketReachesTheBackend) {
  const std::string id = accept("Basket", 2, RivuTicketLifecycle::queued).ticketId;
  makeProvider();
  select(projectId);
  ASSERT_TRUE(test::spinUntil([&] { return boardLive() && shown(id); }));

  RivuTicket edited = *provider->ticketById(id);
  edited.title = "Basket and checkout";
  test::runTask(provider->applyTicketEdits(edited));
  EXPECT_FALSE(provider->ticketEditApplyError());
  EXPECT_EQ(test::runTask(workspace->readTicket(projectId, id))->title, "Basket and checkout");
  // The title could already show through the prediction, so the wait also asks for no pending
  // predictions.
  ASSERT_TRUE(test::spinUntil([&] {
    return provider->predictedState().pendingCount() == 0 &&
           shown(id)->title == "Basket and checkout";
  }));
}

}  // namespace
}  // namespace trevix
