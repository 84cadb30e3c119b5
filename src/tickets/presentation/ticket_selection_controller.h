#pragma once

// The shell's handle on the ticket selection: card taps, the ticket button, the active-ticket
// picker and the exit action go through it.
//
// Lifetime: made by the workspace shell and held by it; it holds the selection provider and the
// settings access. Tasks it starts hold them, never the controller. Runs on the engine's loop.

#include "shell/adapters/ticket_settings_adapter.h"
#include "tickets/presentation/ticket_selection_provider_impl.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class TicketSelectionController {
 public:
  using Label = std::function<std::string(const ActiveTicketCandidate&)>;
  // Shows the active-ticket picker; none when the user chose nothing.
  using Picker = std::function<QCoro::Task<std::optional<ActiveTicketCandidate>>(
      std::vector<ActiveTicketCandidate> candidates, Label label)>;

  struct Dependencies {
    std::shared_ptr<TicketSelectionProviderImpl> selection;
    std::shared_ptr<TicketSettingsAccess> settings;
    Picker picker;
    // Whether the shell is still on screen.
    std::function<bool()> isMounted;
    // The shell's reaction to an opened ticket.
    std::function<void()> ticketOpened;
  };

  explicit TicketSelectionController(Dependencies dependencies) : m_deps(std::move(dependencies)) {}

  // Opens the active ticket when none is inspected, else leaves the ticket view.
  QCoro::Task<void> toggle();
  QCoro::Task<void> openActive();
  void select(RivuTicket ticket);
  void exit();
  // The ticket's display label, a space and its title.
  std::string label(const ActiveTicketCandidate& candidate) const;

 private:
  Dependencies m_deps;
};

}  // namespace trevix
