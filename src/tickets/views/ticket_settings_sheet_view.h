#pragma once

// One open ticket settings sheet for QML: its staged edits, and the one application of them
// however the sheet goes (its close button, a drag, the barrier, the route removed). The sheet's
// content owns it; when it is destroyed without having applied, it applies then.
//
// Lifetime: parented to the sheet's content item and destroyed with it. The apply callback is
// launched, not awaited, and must not need this object. Runs on the GUI thread.

#include "tickets/settings/ticket_settings_sheet_state.h"
#include "tickets/views/ticket_worker_profile_view.h"

#include <QtCore/QObject>
#include <QtCore/QUrl>
#include <QtCore/QVariantMap>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace trevix {

class StringResolver;

class TicketSettingsSheetView final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString heading READ heading CONSTANT)
  Q_PROPERTY(QString metadata READ metadata CONSTANT)
  Q_PROPERTY(QString closeLabel READ closeLabel CONSTANT)
  Q_PROPERTY(QString titleLabel READ titleLabel CONSTANT)
  Q_PROPERTY(QString descriptionLabel READ descriptionLabel CONSTANT)
  Q_PROPERTY(QString initialTitle READ initialTitle CONSTANT)
  Q_PROPERTY(QString initialDescription READ initialDescription CONSTANT)
  Q_PROPERTY(QString workTier READ workTier NOTIFY changed)
  Q_PROPERTY(QString workerProfile READ workerProfile NOTIFY changed)
  Q_PROPERTY(QString agentBackend READ agentBackend NOTIFY changed)
  Q_PROPERTY(bool backendChoiceEnabled READ backendChoiceEnabled CONSTANT)
  Q_PROPERTY(bool applied READ applied NOTIFY changed)
  // The agent preferences feature's worker profile field (a component with `field`, `backend`,
  // `showsBackendChoice`, `tierChangedAction` and `backendChangedAction`), and what it shows; empty
  // without the feature.
  Q_PROPERTY(QUrl workerProfileView READ workerProfileView CONSTANT)
  Q_PROPERTY(QVariantMap workerProfileField READ workerProfileField NOTIFY changed)

 public:
  struct Services {
    // The ticket as the board knows it now, if any.
    std::function<std::optional<RivuTicket>(const std::string& ticketId)> ticketById;
    // Hands the edited ticket over; not awaited.
    std::function<void(RivuTicket ticket)> applyTicketEdits;
    // The label of the sheet's description ("RIVU-4").
    std::string ticketLabel;
    std::optional<std::string> backendInUse;
    TicketWorkerProfileView workerProfile;
  };

  TicketSettingsSheetView(RivuTicket ticket, Services services,
                          std::shared_ptr<const StringResolver> resolver,
                          QObject* parent = nullptr);
  ~TicketSettingsSheetView() override;

  QString heading() const;
  QString metadata() const;
  QString closeLabel() const;
  QString titleLabel() const;
  QString descriptionLabel() const;
  QString initialTitle() const { return QString::fromStdString(m_state.ticket().title); }
  QString initialDescription() const {
    return QString::fromStdString(m_state.ticket().description);
  }
  QString workTier() const { return QString::fromStdString(m_state.workTier()); }
  QString workerProfile() const;
  QString agentBackend() const {
    return QString::fromStdString(m_state.agentBackend().value_or(""));
  }
  bool backendChoiceEnabled() const { return m_state.backendChoiceEnabled(); }
  bool applied() const { return m_state.applied(); }
  QUrl workerProfileView() const { return m_services.workerProfile.view; }
  QVariantMap workerProfileField() const;

  Q_INVOKABLE void setTitle(const QString& title);
  Q_INVOKABLE void setDescription(const QString& description);
  Q_INVOKABLE void changeWorkTier(const QString& tier);
  // An empty text clears the backend.
  Q_INVOKABLE void changeAgentBackend(const QString& backend);
  // Applies the staged edits, at most once per sheet.
  Q_INVOKABLE void apply();

 Q_SIGNALS:
  void changed();

 private:
  TicketSettingsSheetState m_state;
  Services m_services;
  std::shared_ptr<const StringResolver> m_resolver;
};

}  // namespace trevix
