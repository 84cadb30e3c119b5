/*
 * Joins the board provider to the dialogs and sheets that QML shows. Each request for one creates
 * a completer, emits a signal and waits on the completer's future; the matching invokable
 * completes it with the answer. The callbacks given to the provider hold a QPointer to the scope
 * instead of the scope itself, and the coroutines use the scope only before a wait or after
 * checking that pointer. The destructor completes whatever is still pending, so waiting editors
 * can end.
 */
#include "tickets/views/tickets_scope.h"

#include "base/async/launch.h"
#include "quilm/text/string_resolver.h"
#include "tickets/views/ticket_board_view.h"

#include <utility>

namespace trevix {

TicketsScope::TicketsScope(Dependencies dependencies, QObject* parent)
    : QObject(parent), m_deps(std::move(dependencies)) {
  QPointer<TicketsScope> self(this);
  // The provider gets copies of the dependencies, as m_deps is read again each time a ticket is
  // edited.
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
  // The view goes before the provider it was built over is disposed, rather than later with the
  // other children of this object.
  delete m_view;
  m_view = nullptr;
  m_board->dispose();
  // Editors waiting on a dialog or a sheet end: the scope is gone.
  if (m_retry) m_retry->tryComplete(false);
  if (m_consent) m_consent->tryComplete(false);
  for (auto& [sheet, closed] : m_openSheets) closed.tryComplete();
}

QObject* TicketsScope::board() const {
  return m_view;
}

QCoro::Task<bool> TicketsScope::gateSourceWork(QPointer<TicketsScope> scope,
                                               WorkDefaultsGuard guard,
                                               TicketBoardProviderImpl::SourceWorkGate source) {
  if (guard) {
    // An absent answer lets the work go; a failure (no organization yet) passes on.
    const std::optional<bool> allowed =
        co_await guard([scope] { return !scope.isNull(); },
                       [scope]() -> QCoro::Task<bool> {
                         if (!scope) co_return false;
                         co_return co_await scope->askMergeConsent();
                       });
    // Only an explicit false stops the work here: an empty optional does not equal false, so it
    // goes on to the source check. A scope that went away during the wait also stops it.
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
  TicketSettingsOpener::Presenter presenter{
      .mounted = [self] { return !self.isNull(); },
      .sheetParent = [self]() -> QObject* { return self.data(); },
      // The dialog and the sheet touch the scope only before they wait.
      .showSheet = [self](TicketSettingsSheetView* sheet) -> QCoro::Task<void> {
        if (!self) co_return;
        // The map entry is created before the signal goes out, so a sheet that closes during the
        // emit is still found by sheetClosed(). The future is a local, so the wait does not touch
        // the scope.
        Future<void> closed = self->m_openSheets[sheet].future();
        Q_EMIT self->settingsSheetRequested(sheet);
        co_await closed;
      },
      .confirmRetry = [self](TicketSettingsOpener::RetryQuestion question) -> QCoro::Task<bool> {
        if (!self) co_return false;
        QCoro::Task<bool> asking = self->confirmRetry(std::move(question));
        co_return co_await std::move(asking);
      }};
  co_await TicketSettingsOpener::show(settingsServices(), std::move(presenter), std::move(ticket));
}

TicketSettingsOpener::Services TicketsScope::settingsServices() const {
  return {.settings = m_deps.settings,
          .tickets = m_deps.tickets,
          .settingsLabel = m_deps.settingsLabel,
          .backendInUse = m_deps.backendInUse,
          .resolver = m_deps.resolver};
}

// One question is open at a time: a new one first answers the earlier one with false. The
// completer exists before the signal is emitted, so an answer given during the emit is not lost.
QCoro::Task<bool> TicketsScope::confirmRetry(TicketSettingsOpener::RetryQuestion question) {
  if (m_retry) m_retry->tryComplete(false);
  m_retry.emplace();
  Future<bool> answer = m_retry->future();
  Q_EMIT retryRequested(question.title, question.message, question.closeLabel, question.retryLabel);
  co_return co_await answer;
}

QCoro::Task<bool> TicketsScope::askMergeConsent() {
  if (m_consent) m_consent->tryComplete(false);
  m_consent.emplace();
  Future<bool> answer = m_consent->future();
  Q_EMIT consentRequested(QString::fromLatin1(MergeConsentTexts::kTitle),
                          QString::fromLatin1(MergeConsentTexts::kBody),
                          QString::fromLatin1(MergeConsentTexts::kAllow),
                          QString::fromLatin1(MergeConsentTexts::kNotNow));
  co_return co_await answer;
}

void TicketsScope::answerConsent(const QVariant& allowed) {
  if (m_consent) m_consent->tryComplete(allowed.toBool());
}

// A dismissed dialog gives an invalid variant, which toBool() turns into false, the same as
// declining.
void TicketsScope::answerRetry(const QVariant& retry) {
  if (m_retry) m_retry->tryComplete(retry.toBool());
}

void TicketsScope::sheetClosed(QObject* sheet) {
  const auto it = m_openSheets.find(sheet);
  if (it == m_openSheets.end()) return;
  // Copied out because erasing destroys the stored completer. The entry is gone before the waiter
  // is released, and a second report for the same sheet finds nothing and returns.
  Completer<void> closed = it->second;
  m_openSheets.erase(it);
  // The opener then takes the sheet down, which applies what its close button did not.
  closed.tryComplete();
}

}  // namespace trevix
