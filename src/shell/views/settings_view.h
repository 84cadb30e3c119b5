#pragma once

// One opening of the global settings sheet for QML: the notifications block with its status row,
// the ticket work profile row's place, the project order, the agent and host settings section
// (its availability from the hosts provider, the host settings of the account's hosts view), the
// sign-out action and the failure footer, over the account's providers, this opening's sign-out
// provider and its agent section, which the agent preferences feature brings. The ticket work
// profile row comes with that feature's next screens; the sheet keeps its place.
//
// Lifetime: made by the workspace view when the sheet opens and closed (its sign-out provider
// disposed, its agent section closed) when the sheet has closed; a sign-out in flight holds only
// what it calls. The agent section is its child. Runs on the GUI thread.

#include "base/async/listenable.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QUrl>

#include <functional>
#include <memory>

namespace trevix {

class AgentSettingsSection;
class AppFeatureBindings;
class HostsProvider;
class SignOutProviderImpl;

class SettingsView final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(QString cancelLabel READ cancelLabel CONSTANT)
  Q_PROPERTY(QString notificationsTitle READ notificationsTitle CONSTANT)
  Q_PROPERTY(bool notificationsEnabled READ notificationsEnabled NOTIFY changed)
  Q_PROPERTY(bool notificationsSupported READ notificationsSupported NOTIFY changed)
  Q_PROPERTY(QString notificationState READ notificationState NOTIFY changed)
  Q_PROPERTY(bool notificationRowShown READ notificationRowShown NOTIFY changed)
  Q_PROPERTY(int notificationGlyph READ notificationGlyph NOTIFY changed)
  Q_PROPERTY(QString notificationText READ notificationText NOTIFY changed)
  // "secondaryText", "accent" or "blocked".
  Q_PROPERTY(QString notificationColour READ notificationColour NOTIFY changed)
  // Empty when the row offers no action.
  Q_PROPERTY(QString notificationActionLabel READ notificationActionLabel NOTIFY changed)
  Q_PROPERTY(bool showsTicketWorkProfile READ showsTicketWorkProfile NOTIFY changed)
  Q_PROPERTY(bool agentSettingsAvailable READ agentSettingsAvailable NOTIFY changed)
  // The account's HostsView for the host settings, or null.
  Q_PROPERTY(QObject* hosts READ hosts CONSTANT)
  // The agent section (an AgentSettingsSection) and its view; null and empty without the feature.
  Q_PROPERTY(QObject* agentSection READ agentSection CONSTANT)
  Q_PROPERTY(QUrl agentSectionView READ agentSectionView CONSTANT)
  Q_PROPERTY(QUrl ticketWorkProfileRowView READ ticketWorkProfileRowView CONSTANT)
  Q_PROPERTY(bool showsProjectOrder READ showsProjectOrder NOTIFY changed)
  // 0 by name, 1 by last message.
  Q_PROPERTY(int projectOrder READ projectOrder NOTIFY changed)
  Q_PROPERTY(QString projectOrderTitle READ projectOrderTitle CONSTANT)
  Q_PROPERTY(QStringList projectOrderLabels READ projectOrderLabels CONSTANT)
  Q_PROPERTY(bool signingOut READ signingOut NOTIFY changed)
  Q_PROPERTY(bool signOutFailed READ signOutFailed NOTIFY changed)
  Q_PROPERTY(QString signOutLabel READ signOutLabel NOTIFY changed)
  Q_PROPERTY(QString signOutFailedText READ signOutFailedText CONSTANT)
  Q_PROPERTY(QString failureFooter READ failureFooter NOTIFY changed)

 public:
  // `hosts` (the account's hosts provider) and `hostsView` (its QML adapter) may be null.
  SettingsView(std::shared_ptr<AppFeatureBindings> features,
               std::shared_ptr<SignOutProviderImpl> signOut,
               std::shared_ptr<HostsProvider> hosts = nullptr, QObject* hostsView = nullptr,
               QObject* parent = nullptr);
  // This opening's agent section, made by `make` as this view's child, its view, and the view of
  // the row that opens the section's ticket work profile (none: the row is not offered).
  void setAgentSection(const std::function<AgentSettingsSection*(QObject* parent)>& make,
                       QUrl view, QUrl ticketWorkProfileRow = {});
  ~SettingsView() override;

  QString title() const;
  QString cancelLabel() const;
  QString notificationsTitle() const;
  bool notificationsEnabled() const;
  bool notificationsSupported() const;
  QString notificationState() const;
  bool notificationRowShown() const;
  int notificationGlyph() const;
  QString notificationText() const;
  QString notificationColour() const;
  QString notificationActionLabel() const;
  bool showsTicketWorkProfile() const;
  bool agentSettingsAvailable() const;
  QObject* hosts() const { return m_hostsView.data(); }
  QObject* agentSection() const;
  QUrl agentSectionView() const { return m_agentSectionView; }
  QUrl ticketWorkProfileRowView() const { return m_ticketWorkProfileRowView; }
  bool showsProjectOrder() const;
  int projectOrder() const;
  QString projectOrderTitle() const;
  QStringList projectOrderLabels() const;
  bool signingOut() const;
  bool signOutFailed() const;
  QString signOutLabel() const;
  QString signOutFailedText() const;
  QString failureFooter() const;

  Q_INVOKABLE void setNotificationsEnabled(bool enabled);
  // The status row's action: open the system settings, or try again.
  Q_INVOKABLE void runNotificationAction();
  Q_INVOKABLE void setProjectOrder(int order);
  // Signs out; the sheet closes (closeRequested) once signed out.
  Q_INVOKABLE void signOut();
  // The sheet has closed: the sign-out provider goes.
  Q_INVOKABLE void close();

 Q_SIGNALS:
  void changed();
  void closeRequested();

 private:
  std::shared_ptr<AppFeatureBindings> m_features;
  std::shared_ptr<SignOutProviderImpl> m_signOut;
  std::shared_ptr<HostsProvider> m_hosts;
  QPointer<QObject> m_hostsView;
  QPointer<AgentSettingsSection> m_agentSection;
  QUrl m_agentSectionView;
  QUrl m_ticketWorkProfileRowView;
  Listenable::ListenerId m_featuresListener = 0;
  Listenable::ListenerId m_hostsListener = 0;
  Listenable::ListenerId m_signOutListener = 0;
  bool m_closed = false;
};

}  // namespace trevix
