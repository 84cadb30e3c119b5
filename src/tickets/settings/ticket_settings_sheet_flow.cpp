/*
 * Reads the ticket again before its sheet opens, asks after a failed or empty read whether to try
 * once more, and hands the sheet the fresh copy instead of the one passed in.
 */
#include "tickets/settings/ticket_settings_sheet_flow.h"

#include "shell/texts/user_texts.h"
#include "tickets/presentation/work_string_utils.h"

#include <exception>
#include <utility>

namespace trevix {

QCoro::Task<void> TicketSettingsSheetFlow::show(Steps steps, RivuTicket ticket) {
  if (steps.isApplyingTicketEdits(ticket.id)) co_return;
  std::optional<RivuTicket> fresh;
  while (steps.mounted()) {
    std::exception_ptr failure;
    try {
      fresh = co_await steps.readTicket(ticket);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!steps.mounted()) co_return;
    if (fresh) break;
    // A read that came back empty without throwing has no exception to name, so it gets the
    // general text.
    StringValue message = failure ? WorkStringUtils::ticketActionError(failure,
                                                                       steps.ticketLabel(ticket))
                                  : localized(FoundationString::workspaceDataUnavailable);
    const bool retry = co_await steps.confirmRetry(std::move(message));
    if (!retry) co_return;
  }
  // An edit may have started being applied while the read or the dialog was suspended, so the
  // opening check is repeated.
  if (!fresh || !steps.mounted() || steps.isApplyingTicketEdits(ticket.id)) co_return;
  co_await steps.openSheet(std::move(*fresh));
}

}  // namespace trevix
