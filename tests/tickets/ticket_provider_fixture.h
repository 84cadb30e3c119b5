#pragma once

// A ticket actions provider over the in-memory board gateway, with navigation over two projects of
// the catalog, virtual time and a log kept in memory.

#include "base/log.h"
#include "fake_ticket_board_gateway.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "shell/navigation/navigation_provider.h"
#include "support/run_task.h"
#include "tickets/actions/ticket_actions_provider_impl.h"

#include <gtest/gtest.h>
#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QEventLoop>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace trevix::board_test {

inline constexpr const char* kOtherProject = "project-2";
inline constexpr const char* kAccount = "account-1";

inline std::vector<std::string> providerIdsOf(const std::vector<RivuTicket>& tickets) {
  std::vector<std::string> ids;
  for (const RivuTicket& t : tickets) ids.push_back(t.id);
  return ids;
}

// Returns null for an unknown id, so absence can be checked too. The pointer leads into the state
// and lasts no longer than it does.
inline const RivuTicket* providerTestTicket(const TicketCollectionState& state,
                                            const std::string& id) {
  for (const RivuTicket& t : state.tickets()) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

inline RivuTicket otherProjectTicket(const std::string& id) {
  RivuTicket t = ticket(id, RivuTicketStatus::planned);
  t.projectId = kOtherProject;
  return t;
}

// Wrapped as an exception pointer, the form in which the gateway's lists of failures hold it until
// a command is due to fail. The code doubles as the last argument, so a test has one string to
// match.
inline std::exception_ptr providerBackendFailure(const std::string& code) {
  return std::make_exception_ptr(RivuFoundationException(code, "ticket-board-test", code));
}

// Members are built in the order of their declaration: log needs clock and sink, and
// ticketNavigation needs navigation. Keep that order when adding or moving one.
class TicketProviderTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // A test may end without having made a provider. Disposing it here happens while the members
    // its callbacks use are still alive.
    if (provider) provider->dispose();
  }

  // Clock and log are passed as plain pointers into the fixture, so the provider must not be used
  // once the fixture is gone.
  void makeProvider(bool cacheEnabled = true) {
    provider = TicketActionsProviderImpl::create({.accountId = kAccount,
                                                  .cacheEnabled = cacheEnabled,
                                                  .gateway = gateway,
                                                  .navigation = ticketNavigation,
                                                  .clock = &clock,
                                                  .log = &log});
    provider->addListener([this] { ++notifications; });
  }
  void select(const std::string& projectId) { test::runTask(navigation->selectProject(projectId)); }
  // Selects the project and lets the board load what the projection holds.
  void openBoard(const std::string& projectId = kProject) {
    select(projectId);
    gateway->board->publish();
  }
  // The board is encoded for the cache off the loop: waited for in real time, within a bound a
  // broken writer cannot outlast.
  void awaitCacheWrites() {
    const QDeadlineTimer bound(std::chrono::seconds(10));
    while (provider->isWritingCache() && !bound.hasExpired()) {
      // The end of a write is delivered through the event loop, so a plain sleep would never see
      // it. Each pass handles events for at most 20 ms, and after 10 seconds the assertion fails
      // instead of the test hanging.
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    ASSERT_FALSE(provider->isWritingCache());
  }
  void publishJobs(const std::vector<RivuJob>& jobs, const std::string& projectId = kProject) {
    gateway->jobsOf(projectId).add(jobs);
  }
  RivuJob queuedJobOf(const std::string& ticketId) {
    return job("job-" + ticketId, ticketId, RivuJobStatus::queued);
  }

  ManualClock clock;
  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  DebugLog log{clock, sink, Duration::zero()};
  std::shared_ptr<FakeTicketBoardGateway> gateway = std::make_shared<FakeTicketBoardGateway>();
  std::shared_ptr<TicketActionsProviderImpl> provider;
  // The callback reads provider when a project is selected, not when the fixture is built. The
  // pointer is still null at construction, so makeProvider must run before the first selection.
  std::shared_ptr<NavigationProviderImpl> navigation = std::make_shared<NavigationProviderImpl>(
      "", [this](std::string projectId) { return provider->bindProject(std::move(projectId)); });
  // A project whose id is missing here is reported as unknown by the lookup below.
  std::set<std::string> catalog = {kProject, kOtherProject};
  std::vector<std::string> selectedConversations;
  std::shared_ptr<TicketNavigationAdapter> ticketNavigation =
      std::make_shared<TicketNavigationAdapter>(
          navigation,
          [this](std::string projectId) -> std::optional<RivuProject> {
            if (!catalog.contains(projectId)) return std::nullopt;
            RivuProject project;
            project.id = projectId;
            return project;
          },
          [this](std::string conversationId, bool) -> QCoro::Task<void> {
            // The conversation is only noted down, so tests can check which ones were asked for
            // and in what order.
            selectedConversations.push_back(std::move(conversationId));
            co_return;
          });
  int notifications = 0;
};

}  // namespace trevix::board_test
