#pragma once

// The ticket feature's scope of one account's Work pane: it makes the board provider over the
// account's ticket actions provider, the board's view model, and the ticket editor, which reads
// the ticket afresh, offers a retry dialog while that fails, and opens the settings sheet. The
// dialogs and sheets are opened by QML (TicketsScopeView) on this object's signals, and their
// answers come back through its invokables.
//
// Lifetime: made by the composition for one ticket actions provider (a new one makes a new
// scope) and destroyed with the account's views; the board provider is disposed with it. An
// editor still waiting for a dialog or a sheet ends quietly when the scope goes. Runs on the GUI
// thread.

#include "base/async/future.h"
#include "quilm/text/string_value.h"
#include "shell/adapters/ticket_navigation_adapter.h"
#include "shell/adapters/ticket_settings_adapter.h"
#include "shell/adapters/usage_adapters.h"
#include "shell/launch/work_defaults_guard.h"
#include "tickets/presentation/ticket_board_provider_impl.h"
#include "tickets/views/ticket_settings_opener.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class StringResolver;
class TicketActionsProviderImpl;
class TicketBoardView;

class TicketsScope final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QObject* board READ board CONSTANT)

 public:
  struct Dependencies {
    std::shared_ptr<TicketActionsProviderImpl> tickets;
    std::shared_ptr<TicketNavigation> navigation;
    std::shared_ptr<TicketUsageAccess> usage;
    std::shared_ptr<Listenable> usageChanges;
    std::shared_ptr<TicketSettingsAccess> settings;
    // The label the settings sheet and its dialog name a ticket by (TicketDisplayLabel).
    std::function<std::string(const RivuTicket&)> settingsLabel;
    // The backend working on a ticket that has started.
    std::function<std::optional<std::string>(const RivuTicket&)> backendInUse;
    TicketBoardProviderImpl::TicketOpener ticketOpener;
    // What source work awaits first (the automatic-merging consent); none lets it go.
    WorkDefaultsGuard workDefaultsGuard;
    // Then whether the selected project's source is ready here; none counts as ready.
    TicketBoardProviderImpl::SourceWorkGate sourceWorkGate;
    TicketBoardProviderImpl::UrlOpener openUrl;
    Clock* clock = nullptr;
    DebugLog* log = nullptr;
    std::shared_ptr<const StringResolver> resolver;
  };

  explicit TicketsScope(Dependencies dependencies, QObject* parent = nullptr);
  ~TicketsScope() override;

  QObject* board() const;
  TicketBoardView* boardView() const { return m_view; }
  const std::shared_ptr<TicketBoardProviderImpl>& boardProvider() const { return m_board; }
  const Dependencies& dependencies() const { return m_deps; }

  // The sheet (a TicketSettingsSheetView) has closed, however.
  Q_INVOKABLE void sheetClosed(QObject* sheet);
  // The retry dialog's answer: true to read again. The dialog's route answers with what it
  // was popped with (a value the engine wraps), or nothing when it was dismissed.
  Q_INVOKABLE void answerRetry(const QVariant& retry);
  // The consent question's answer: true when the user allows automatic merging.
  Q_INVOKABLE void answerConsent(const QVariant& allowed);

 Q_SIGNALS:
  void settingsSheetRequested(QObject* sheet);
  void retryRequested(const QString& title, const QString& message, const QString& closeLabel,
                      const QString& retryLabel);
  // Before the board sends work: may the organization merge automatically (answerConsent)?
  void consentRequested(const QString& title, const QString& message, const QString& allowLabel,
                        const QString& notNowLabel);

 private:
  // The editor the board provider holds: it keeps nothing of its own across the await.
  static QCoro::Task<void> editWith(QPointer<TicketsScope> scope, RivuTicket ticket);
  // The board's gate: the work-defaults guard for this scope, then the source check.
  static QCoro::Task<bool> gateSourceWork(QPointer<TicketsScope> scope, WorkDefaultsGuard guard,
                                          TicketBoardProviderImpl::SourceWorkGate source);
  QCoro::Task<void> editTicket(RivuTicket ticket);
  TicketSettingsOpener::Services settingsServices() const;
  QCoro::Task<bool> confirmRetry(TicketSettingsOpener::RetryQuestion question);
  QCoro::Task<bool> askMergeConsent();

  Dependencies m_deps;
  std::shared_ptr<TicketBoardProviderImpl> m_board;
  TicketBoardView* m_view = nullptr;
  std::optional<Completer<bool>> m_retry;
  std::optional<Completer<bool>> m_consent;
  std::map<QObject*, Completer<void>> m_openSheets;
};

}  // namespace trevix
