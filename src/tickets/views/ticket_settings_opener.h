#pragma once

// Opens a ticket's settings sheet wherever a view asks for it (the board, the chat's header and
// AI-mode control): the flow's fresh read and retry dialog, then the sheet over the ticket just
// read, each shown by the asking view's presenter.
//
// Lifetime: a coroutine over the services and the presenter it is given; they hold what they
// need (shared or guarded). It stops quietly once the presenter says its view is gone. Runs on
// the engine's event loop.

#include "models/rivu_ticket.h"
#include "shell/adapters/ticket_settings_adapter.h"
#include "tickets/views/ticket_worker_profile_view.h"

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QObject;

namespace trevix {

class StringResolver;
class TicketActionsProviderImpl;
class TicketSettingsSheetView;

struct TicketSettingsOpener {
  struct Services {
    std::shared_ptr<TicketSettingsAccess> settings;
    // Reads the ticket afresh.
    std::shared_ptr<TicketActionsProviderImpl> tickets;
    // The label the sheet and its dialog name a ticket by (TicketDisplayLabel).
    std::function<std::string(const RivuTicket&)> settingsLabel;
    // The backend working on a ticket that has started.
    std::function<std::optional<std::string>(const RivuTicket&)> backendInUse;
    std::shared_ptr<const StringResolver> resolver;
    // The worker profile field of the agent preferences feature; none keeps the plain choice.
    TicketWorkerProfileView workerProfile;
  };
  // The retry dialog's texts, resolved.
  struct RetryQuestion {
    QString title;
    QString message;
    QString closeLabel;
    QString retryLabel;
  };
  struct Presenter {
    std::function<bool()> mounted;
    // The sheet's parent until it has closed.
    std::function<QObject*()> sheetParent;
    // Shows the sheet; completes once it has closed, after which the sheet may go.
    std::function<QCoro::Task<void>(TicketSettingsSheetView* sheet)> showSheet;
    // True when the user asks to read again.
    std::function<QCoro::Task<bool>(RetryQuestion question)> confirmRetry;
  };

  // Policy: read until a ticket comes or the user gives up; open nothing while an edit of the
  // ticket is being applied. The sheet, when shown, is deleted once it has closed, which applies
  // what its close button did not.
  static QCoro::Task<void> show(Services services, Presenter presenter, RivuTicket ticket);
};

}  // namespace trevix
