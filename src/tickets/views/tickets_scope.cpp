#include "tickets/views/tickets_scope.h"

#include "base/async/launch.h"
#include "quilm/text/string_resolver.h"
#include "shell/texts/user_texts.h"
#include "tickets/actions/ticket_actions_provider_impl.h"
#include "tickets/settings/ticket_settings_sheet_flow.h"
#include "tickets/views/ticket_board_view.h"
#include "tickets/views/ticket_settings_sheet_view.h"

#include <utility>

namespace trevix {

TicketsScope::TicketsScope(Dependencies dependencies, QObject* parent)
    : QObject(parent), m_deps(std::move(dependencies)) {
  QPointer<TicketsScope> self(this);
  m_board = TicketBoardProviderImpl::create(
      {.tickets = m_deps.tickets,
       .navigation = m_deps.navigation,
       .usage = m_deps.usage,
       .usageChanges = m_deps.usageChanges,
       .sourceWorkGate =
           [self, guard = m_deps.workDefaultsGuard, source = m_deps.sourceWorkGate] {
             return gateSourceWork(self, guard, source);
           },
       .ticketEditor = [self](RivuTicket ticket) { return editWith(self, std::move(ticket)); },
       .ticketOpener = m_deps.ticketOpener,
       .openUrl = m_deps.openUrl,
       .clock = m_deps.clock,
       .log = m_deps.log});
  m_view = new TicketBoardView(m_board, m_deps.resolver, this);
}

TicketsScope::~TicketsScope() {
  delete m_view;
  m_view = nullptr;
  m_board->dispose();
  // Editors waiting on a dialog or a sheet end: the scope is gone.
  if (m_retry) m_retry->tryComplete(false);
  for (auto& [sheet, closed] : m_openSheets) closed.tryComplete();
}

QObject* TicketsScope::board() const { return m_view; }

QCoro::Task<bool> TicketsScope::gateSourceWork(QPointer<TicketsScope> scope,
                                               WorkDefaultsGuard guard,
                                               TicketBoardProviderImpl::SourceWorkGate source) {
  if (guard) {
    // An absent answer lets the work go; a failure (no organization yet) passes on.
    const std::optional<bool> allowed = co_await guard([scope] { return !scope.isNull(); });
    if (allowed == false || !scope) co_return false;
  }
  if (!source) co_return true;
  co_return co_await source();
}

QCoro::Task<void> TicketsScope::editWith(QPointer<TicketsScope> scope, RivuTicket ticket) {
  if (!scope) co_return;
  co_await scope->editTicket(std::move(ticket));
}

QCoro::Task<void> TicketsScope::editTicket(RivuTicket ticket) {
  QPointer<TicketsScope> self(this);
  TicketSettingsSheetFlow::Steps steps;
  const std::shared_ptr<TicketSettingsAccess> settings = m_deps.settings;
  const std::shared_ptr<TicketActionsProviderImpl> tickets = m_deps.tickets;
  steps.isApplyingTicketEdits = [settings](const std::string& id) {
    return settings && settings->isApplyingTicketEdits(id);
  };
  steps.readTicket = [tickets](RivuTicket t) { return tickets->readTicket(std::move(t)); };
  steps.ticketLabel = [self](const RivuTicket& t) {
    return self && self->m_deps.settingsLabel ? self->m_deps.settingsLabel(t) : std::string();
  };
  // The dialog and the sheet touch the scope only before they wait.
  steps.confirmRetry = [self](StringValue message) -> QCoro::Task<bool> {
    if (!self) co_return false;
    QCoro::Task<bool> asking = self->confirmRetry(std::move(message));
    co_return co_await std::move(asking);
  };
  steps.mounted = [self] { return !self.isNull(); };
  steps.openSheet = [self](RivuTicket t) -> QCoro::Task<void> {
    if (!self) co_return;
    QCoro::Task<void> showing = self->openSheet(std::move(t));
    co_await std::move(showing);
  };
  co_await TicketSettingsSheetFlow::show(std::move(steps), std::move(ticket));
}

QCoro::Task<bool> TicketsScope::confirmRetry(StringValue message) {
  if (m_retry) m_retry->tryComplete(false);
  m_retry.emplace();
  Future<bool> answer = m_retry->future();
  const StringResolver& resolver = *m_deps.resolver;
  Q_EMIT retryRequested(
      QString::fromStdString(localized(ModalString::ticketDetails).resolve(resolver)),
      QString::fromStdString(message.resolve(resolver)),
      QString::fromStdString(localized(AppString::close).resolve(resolver)),
      QString::fromStdString(localized(FoundationString::retry).resolve(resolver)));
  co_return co_await answer;
}

void TicketsScope::answerRetry(bool retry) {
  if (m_retry) m_retry->tryComplete(retry);
}

QCoro::Task<void> TicketsScope::openSheet(RivuTicket ticket) {
  const std::shared_ptr<TicketSettingsAccess> settings = m_deps.settings;
  TicketSettingsSheetView::Services services{
      .ticketById =
          [settings](const std::string& id) {
            return settings ? settings->ticketById(id) : std::nullopt;
          },
      .applyTicketEdits =
          [settings](RivuTicket edited) {
            if (settings) launch(settings->applyTicketEdits(std::move(edited)), "save the ticket");
          },
      .ticketLabel = m_deps.settingsLabel ? m_deps.settingsLabel(ticket) : std::string(),
      .backendInUse = m_deps.backendInUse ? m_deps.backendInUse(ticket) : std::nullopt};
  auto* sheet = new TicketSettingsSheetView(std::move(ticket), std::move(services),
                                            m_deps.resolver, this);
  Future<void> closed = m_openSheets[sheet].future();
  Q_EMIT settingsSheetRequested(sheet);
  co_await closed;
}

void TicketsScope::sheetClosed(QObject* sheet) {
  const auto it = m_openSheets.find(sheet);
  if (it == m_openSheets.end()) return;
  Completer<void> closed = it->second;
  m_openSheets.erase(it);
  // Taking the sheet down applies what its close button did not.
  delete sheet;
  closed.tryComplete();
}

}  // namespace trevix
