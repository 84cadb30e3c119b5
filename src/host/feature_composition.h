#pragma once

// The features this program carries, joined to the shell, which includes none of them: the ticket
// board's providers in each account's graph, the board as the Work tab's view, and the board's
// history view of a ticket's work iterations for the chat's timeline.
//
// Lifetime: what it returns holds the services it was given; the clock, the log and the engine's
// memory images must outlive the account graphs and views made from it. Runs on the engine's
// event loop.

#include "shell/launch/account_graph.h"
#include "shell/views/ticket_history_surface.h"
#include "shell/views/work_pane.h"

#include <memory>

namespace trevix {

class Clock;
class DebugLog;
class MemoryImageCache;
class StringResolver;

struct FeatureComposition {
  // Fills an account graph's ticket factories: the board over the workspace gateway and the
  // client cache, and the ticket selection over it.
  static void composeAccount(const AccountGraphServices& services, AppFeatureFactories& factories);

  struct ViewServices {
    std::shared_ptr<const StringResolver> resolver;
    // The engine's memory images, where request evidence thumbnails are registered.
    std::weak_ptr<MemoryImageCache> memoryImages;
    Clock* clock = nullptr;
    DebugLog* log = nullptr;
  };
  // The Work tab's ticket board (a TicketsScope in TicketsScopeView) of each account whose graph
  // carries the tickets feature.
  static WorkPane workPane(ViewServices services);
  // The iteration rows of a ticket's conversation, drawn by the board's iteration card.
  static TicketHistorySurface ticketHistory(const ViewServices& services);
};

}  // namespace trevix
