#include "tickets/actions/ticket_cache_writer.h"

#include "base/async/blocking.h"
#include "base/async/launch.h"
#include "base/log.h"
#include "tickets/actions/ticket_board_gateway.h"
#include "tickets/board/ticket_cache.h"

#include <qcoro/qcorotask.h>

#include <map>
#include <optional>
#include <set>
#include <utility>

namespace trevix {

namespace internal {

struct TicketCacheWrites {
  struct Pending {
    TicketCollectionState state;
    bool hasSnapshot = false;
  };
  std::shared_ptr<TicketBoardGateway> gateway;
  std::string accountId;
  DebugLog* log = nullptr;
  // The newest board of each project not taken up yet.
  std::map<std::string, Pending> next;
  // The projects whose write is under way.
  std::set<std::string> running;
};

}  // namespace internal

namespace {

using internal::TicketCacheWrites;

// Policy: a failed encoding or write is logged, and the next board is still written.
QCoro::Task<void> drainCacheWrites(std::shared_ptr<TicketCacheWrites> writes,
                                   std::string projectId) {
  while (true) {
    const auto next = writes->next.find(projectId);
    if (next == writes->next.end()) break;
    TicketCacheWrites::Pending pending = std::move(next->second);
    writes->next.erase(next);
    try {
      Value board = co_await runBlocking(
          [state = std::move(pending.state), hasSnapshot = pending.hasSnapshot] {
            return TicketCache::encode(state, hasSnapshot);
          });
      // Overtaken while it was encoded: only the newest board is worth its write.
      if (writes->next.contains(projectId)) continue;
      if (writes->accountId.empty()) {
        co_await writes->gateway->mergeIntoCache(std::move(board), projectId);
      } else {
        co_await writes->gateway->saveTicketBoard(writes->accountId, projectId, std::move(board));
      }
    } catch (...) {
      if (writes->log) writes->log->failure("Ticket cache failed", std::current_exception());
    }
  }
  writes->running.erase(projectId);
}

}  // namespace

TicketCacheWriter::TicketCacheWriter(std::shared_ptr<TicketBoardGateway> gateway,
                                     std::string accountId, DebugLog* log)
    : m(std::make_shared<TicketCacheWrites>()) {
  m->gateway = std::move(gateway);
  m->accountId = std::move(accountId);
  m->log = log;
}

TicketCacheWriter::~TicketCacheWriter() = default;

void TicketCacheWriter::write(TicketCollectionState state, bool hasSnapshot) {
  std::string projectId = state.projectId();
  m->next.insert_or_assign(
      projectId, TicketCacheWrites::Pending{.state = std::move(state), .hasSnapshot = hasSnapshot});
  if (!m->running.insert(projectId).second) return;  // the write under way takes it up next
  launch(drainCacheWrites(m, std::move(projectId)), "write the ticket cache");
}

bool TicketCacheWriter::isWriting() const {
  return !m->running.empty();
}

}  // namespace trevix
