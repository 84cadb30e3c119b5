/*
 * Offers a project's board data as one-shot tasks and as live streams. Each task does its own
 * read, while the streams are shared through the replay members, so callers watching the same
 * project under the same account use one source. The object remembers no current project: the ids
 * come with each call.
 */
#pragma once

// The board family of the foundation gateway: tickets and the ticket board as the backend's
// board projections hold them, the hosts' work, search, resolution and recent tickets. See
// RivuFoundationFamily for its lifetime.

#include "base/async/stream.h"
#include "gateway/core/rivu_shared_replay_stream.h"
#include "gateway/foundation/foundation_family.h"
#include "gateway/foundation/rivu_foundation_gateway.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class RivuFoundationBoard : public RivuFoundationFamily {
 public:
  RivuFoundationBoard(std::shared_ptr<Backend> backend, Clock& clock,
                      std::shared_ptr<RivuReadTelemetry> telemetry);

  QCoro::Task<std::optional<RivuFoundationTicket>> readTicket(std::string organizationId,
                                                              std::string projectId,
                                                              std::string ticketId);
  // Refuses more ids than a board page holds. There may be fewer entries than ids, and in another
  // order.
  QCoro::Task<std::vector<RivuTicketBoardEntry>> readTicketBoardEntries(
      std::string organizationId, std::string projectId, std::vector<std::string> ticketIds);
  // Pass the previous window's lastBoardOrder to continue; an absent or blank value starts the
  // section. Stop once reachedEnd is true.
  QCoro::Task<RivuTicketBoardWindow> loadTicketBoardPage(std::optional<std::string> afterBoardOrder,
                                                         std::string organizationId,
                                                         std::string projectId,
                                                         RivuTicketBoardSection section);
  Stream<RivuTicketBoardEvents> observeTicketBoardEvents(std::string organizationId,
                                                         std::string projectId);
  Stream<std::vector<RivuFoundationHostWork>> observeHostWork(std::string organizationId,
                                                              std::string projectId);
  // The request's two cursor fields have to be both set or both absent.
  QCoro::Task<RivuTicketSearchPage> searchTickets(RivuTicketSearchRequest request);
  QCoro::Task<std::optional<RivuFoundationTicket>> resolveTicket(std::string identifier,
                                                                 std::string organizationId,
                                                                 std::string projectId);
  Stream<std::vector<RivuFoundationTicket>> observeRecentTickets(std::string organizationId,
                                                                 std::string projectId);

 private:
  // The keys of these groups include the account, so one account's values are not replayed to
  // another.
  RivuSharedReplayStreams<RivuTicketBoardEvents> m_boardEvents;
  RivuSharedReplayStreams<std::vector<RivuFoundationHostWork>> m_hostWork;
  RivuSharedReplayStreams<std::vector<RivuFoundationTicket>> m_recentTickets;
};

}  // namespace trevix
