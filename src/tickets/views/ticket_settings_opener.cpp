/*
 * Turns services and a presenter into the steps of the settings sheet flow, then runs that flow
 * for one ticket. The steps read the ticket, ask about a retry and open the sheet; opening builds
 * the sheet view, waits until the presenter reports it closed, and deletes it. The steps hold
 * copies of the services and the presenter, so nothing in them points back into the caller's
 * arguments.
 */
#include "tickets/views/ticket_settings_opener.h"

#include "base/async/launch.h"
#include "quilm/text/string_resolver.h"
#include "shell/texts/user_texts.h"
#include "tickets/actions/ticket_actions_provider_impl.h"
#include "tickets/settings/ticket_settings_sheet_flow.h"
#include "tickets/views/ticket_settings_sheet_view.h"

#include <QtCore/QPointer>

#include <utility>

namespace trevix {

namespace {

QCoro::Task<void> openTicketSettingsSheet(TicketSettingsOpener::Services services,
                                          TicketSettingsOpener::Presenter presenter,
                                          RivuTicket ticket) {
  // Asked for only now, because the flow may have waited on a read or a dialog since it began; a
  // null parent ends the opening before a sheet is made.
  QObject* parent = presenter.sheetParent ? presenter.sheetParent() : nullptr;
  if (!parent) co_return;
  const std::shared_ptr<TicketSettingsAccess> settings = services.settings;
  TicketSettingsSheetView::Services sheetServices{
      .ticketById =
          [settings](const std::string& id) {
            return settings ? settings->ticketById(id) : std::nullopt;
          },
      .applyTicketEdits =
          [settings](RivuTicket edited) {
            if (settings) launch(settings->applyTicketEdits(std::move(edited)), "save the ticket");
          },
      .ticketLabel = services.settingsLabel ? services.settingsLabel(ticket) : std::string(),
      .backendInUse = services.backendInUse ? services.backendInUse(ticket) : std::nullopt,
      .workerProfile = services.workerProfile};
  // A QPointer, since the parent may delete the sheet during the wait below; it then reads null
  // and the delete does nothing. The label and the backend are worked out above because this call
  // moves the ticket away.
  const QPointer<TicketSettingsSheetView> sheet = new TicketSettingsSheetView(
      std::move(ticket), std::move(sheetServices), services.resolver, parent);
  co_await presenter.showSheet(sheet.data());
  // Taking the sheet down applies what its close button did not.
  delete sheet.data();
}

}  // namespace

QCoro::Task<void> TicketSettingsOpener::show(Services services, Presenter presenter,
                                             RivuTicket ticket) {
  TicketSettingsSheetFlow::Steps steps;
  const std::shared_ptr<TicketSettingsAccess> settings = services.settings;
  const std::shared_ptr<TicketActionsProviderImpl> tickets = services.tickets;
  const std::function<std::string(const RivuTicket&)> label = services.settingsLabel;
  const std::shared_ptr<const StringResolver> resolver = services.resolver;
  steps.isApplyingTicketEdits = [settings](const std::string& id) {
    return settings && settings->isApplyingTicketEdits(id);
  };
  // Dereferenced without a check, unlike the settings and the label, so the caller must supply it.
  steps.readTicket = [tickets](RivuTicket t) { return tickets->readTicket(std::move(t)); };
  steps.ticketLabel = [label](const RivuTicket& t) { return label ? label(t) : std::string(); };
  steps.confirmRetry = [presenter, resolver](StringValue message) -> QCoro::Task<bool> {
    const auto text = [&resolver](const StringValue& value) {
      return QString::fromStdString(value.resolve(*resolver));
    };
    RetryQuestion question{.title = text(localized(ModalString::ticketDetails)),
                           .message = text(message),
                           .closeLabel = text(localized(AppString::close)),
                           .retryLabel = text(localized(FoundationString::retry))};
    const auto ask = presenter.confirmRetry;
    co_return co_await ask(std::move(question));
  };
  steps.mounted = presenter.mounted;
  steps.openSheet = [services, presenter](RivuTicket t) {
    return openTicketSettingsSheet(services, presenter, std::move(t));
  };
  co_await TicketSettingsSheetFlow::show(std::move(steps), std::move(ticket));
}

}  // namespace trevix
