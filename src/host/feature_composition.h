#pragma once

// The features this program carries, joined to the shell, which includes none of them: the ticket
// board's and the chat's providers in each account's graph, the board as the Work tab's view and
// the chat page as the workspace's body.
//
// Lifetime: what it returns holds the services it was given; the clock, the log and the engine's
// memory images must outlive the account graphs and views made from it. Runs on the engine's
// event loop.

#include "shell/launch/account_graph.h"
#include "shell/views/work_pane.h"

#include <functional>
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
  // The chat's providers: the composer drafts and the chat over the workspace gateway. They write
  // their background failures to the debug log, so without one the chat stays a least form.
  static void composeChat(const AccountGraphServices& services, AppFeatureFactories& factories);

  struct ViewServices {
    std::shared_ptr<const StringResolver> resolver;
    // The engine's memory images, where request evidence thumbnails are registered.
    std::weak_ptr<MemoryImageCache> memoryImages;
    Clock* clock = nullptr;
    DebugLog* log = nullptr;
    // The window's light and dark toggle, for the chat header.
    std::function<void()> toggleTheme{};
  };
  // The Work tab's ticket board (a TicketsScope in TicketsScopeView) of each account whose graph
  // carries the tickets feature.
  static WorkPane workPane(ViewServices services);
  // The chat pane (a ChatPageView in ChatPageContainer) of each account whose graph carries the
  // chat feature.
  static ChatPane chatPane(ViewServices services);
};

}  // namespace trevix
