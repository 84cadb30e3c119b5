#pragma once

// Writes a project's board to the account's cache, one write at a time per project: the board is
// encoded on a pool thread from a copy of the state (its lists are shared, never copied), and a
// board that a newer one overtook while it waited or was encoded is dropped unwritten, so a burst
// of changes costs the loop nothing and the cache ends at the newest board.
//
// Lifetime: a member of the board's core. Its state is shared with the write under way, so a
// board accepted before the writer goes is still written. Runs on the engine's event loop; only
// the encoding runs elsewhere, on inputs it owns.

#include "tickets/board/ticket_collection_state.h"

#include <memory>
#include <string>

namespace trevix {

class DebugLog;
class TicketBoardGateway;

namespace internal {
struct TicketCacheWrites;
}

class TicketCacheWriter {
 public:
  // An empty `accountId` merges the board into the gateway's cache of the project instead.
  TicketCacheWriter(std::shared_ptr<TicketBoardGateway> gateway, std::string accountId,
                    DebugLog* log);
  ~TicketCacheWriter();
  TicketCacheWriter(const TicketCacheWriter&) = delete;
  TicketCacheWriter& operator=(const TicketCacheWriter&) = delete;

  // Writes `state` after the writes before it; replaces a board of its project not taken up yet.
  void write(TicketCollectionState state, bool hasSnapshot);
  // Whether a board is still being encoded or written.
  bool isWriting() const;

 private:
  std::shared_ptr<internal::TicketCacheWrites> m;
};

}  // namespace trevix
