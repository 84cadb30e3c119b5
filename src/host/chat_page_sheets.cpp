#include "chat_page_sheets.h"

#include "base/async/future.h"
#include "base/async/launch.h"
#include "chat/views/chat_page_view.h"
#include "tickets/views/ticket_settings_sheet_view.h"

#include <QtCore/QUrl>
#include <QtCore/QVariantMap>

#include <utility>

namespace trevix {

namespace {

using ShownPage = std::shared_ptr<QPointer<ChatPageView>>;

QCoro::Task<void> showSettingsSheet(ShownPage page, TicketSettingsSheetView* sheet) {
  ChatPageView* shown = page->data();
  if (!shown) co_return;
  Completer<void> closed;
  const Future<void> done = closed.future();
  shown->requestSheet(QUrl(QStringLiteral("qrc:/qt/qml/TrevixTickets/TicketSettingsSheet.qml")),
                      {{QStringLiteral("sheet"), QVariant::fromValue<QObject*>(sheet)}},
                      {{QStringLiteral("maximumHeightFraction"), 0.7}},
                      [closed](const QVariant&) { closed.tryComplete(); });
  co_await done;
}

QCoro::Task<bool> confirmSettingsRetry(ShownPage page,
                                       TicketSettingsOpener::RetryQuestion question) {
  ChatPageView* shown = page->data();
  if (!shown) co_return false;
  Completer<bool> answer;
  const Future<bool> answered = answer.future();
  shown->requestSheet(
      QUrl(QStringLiteral("qrc:/qt/qml/Quilm/ConfirmationSheet.qml")),
      {{QStringLiteral("title"), question.title},
       {QStringLiteral("body"), question.message},
       {QStringLiteral("cancelLabel"), question.closeLabel},
       {QStringLiteral("confirmLabel"), question.retryLabel},
       {QStringLiteral("destructive"), false},
       {QStringLiteral("confirmKey"), QStringLiteral("trevix-code-ticket-settings-retry")},
       {QStringLiteral("cancelKey"), QStringLiteral("trevix-code-ticket-settings-retry-close")}},
      {}, [answer](const QVariant& value) { answer.tryComplete(value.toBool()); });
  co_return co_await answered;
}

}  // namespace

std::function<void(RivuTicket)> ChatPageSheets::ticketSettings(
    TicketSettingsOpener::Services services, ShownPage page) {
  return [services = std::move(services), page](RivuTicket ticket) {
    if (!page->data() || !services.tickets) return;
    TicketSettingsOpener::Presenter presenter{
        .mounted = [page] { return !page->isNull(); },
        .sheetParent = [page]() -> QObject* { return page->data(); },
        .showSheet =
            [page](TicketSettingsSheetView* sheet) { return showSettingsSheet(page, sheet); },
        .confirmRetry =
            [page](TicketSettingsOpener::RetryQuestion question) {
              return confirmSettingsRetry(page, std::move(question));
            }};
    launch(TicketSettingsOpener::show(services, std::move(presenter), std::move(ticket)),
           "open the ticket's settings");
  };
}

}  // namespace trevix
