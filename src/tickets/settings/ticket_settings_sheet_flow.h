#pragma once

// Opening a ticket's settings sheet: a fresh read of the ticket, a retry dialog while reading
// fails, and the sheet itself, unless an edit of the ticket is still being applied.
//
// Lifetime: a coroutine over the steps it is given; the caller keeps whatever the steps capture
// alive until it ends. It checks `mounted` after every await and stops quietly when the view
// that asked is gone. Runs on the engine's event loop.

#include "models/rivu_ticket.h"
#include "quilm/text/string_value.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <string>

namespace trevix {

struct TicketSettingsSheetFlow {
  struct Steps {
    std::function<bool(const std::string& ticketId)> isApplyingTicketEdits;
    // Through the gateway; may throw.
    std::function<QCoro::Task<std::optional<RivuTicket>>(RivuTicket ticket)> readTicket;
    // The label the dialog names the ticket by.
    std::function<std::string(const RivuTicket& ticket)> ticketLabel;
    // The retry dialog with its message: true when the user asks to read again.
    std::function<QCoro::Task<bool>(StringValue message)> confirmRetry;
    std::function<bool()> mounted;
    // Opens the sheet with the ticket just read; completes when it has closed.
    std::function<QCoro::Task<void>(RivuTicket ticket)> openSheet;
  };

  // Policy: read until a ticket comes or the user gives up; open nothing while an edit of the
  // ticket is being applied.
  static QCoro::Task<void> show(Steps steps, RivuTicket ticket);
};

}  // namespace trevix
