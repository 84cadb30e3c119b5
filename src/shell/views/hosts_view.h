#pragma once

// The hosts provider for QML: the host entry page's and the connection sheet's values (decided in
// host_screens.h), their texts, and their actions. It follows the provider and tells QML of every
// change.
//
// Lifetime: made by the launch view for one account's hosts provider, which it shares; it stops
// listening when destroyed or when the provider is disposed. Actions started from QML run
// detached and end quietly once the provider is gone. Runs on the GUI thread.

#include "base/async/listenable.h"

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariantList>
#include <QtGui/QColor>

#include <memory>

namespace trevix {

class HostsProvider;

class HostsView final : public QObject {
  Q_OBJECT
  // The entry page.
  Q_PROPERTY(bool entryShown READ entryShown NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool enabled READ enabled NOTIFY changed)
  Q_PROPERTY(QString initializationFailure READ initializationFailure NOTIFY changed)
  Q_PROPERTY(QString modeFailure READ modeFailure NOTIFY changed)
  // The connection sheet: rows {id, name, subtitle, available, selected, enabled}.
  Q_PROPERTY(QVariantList hosts READ hosts NOTIFY changed)
  Q_PROPERTY(bool showNone READ showNone NOTIFY changed)
  Q_PROPERTY(bool saveFailed READ saveFailed NOTIFY changed)
  Q_PROPERTY(QString failure READ failure NOTIFY changed)
  Q_PROPERTY(bool retrying READ retrying NOTIFY changed)
  Q_PROPERTY(QString retryDiscoveryLabel READ retryDiscoveryLabel NOTIFY changed)
  // The host settings.
  Q_PROPERTY(bool canHost READ canHost NOTIFY changed)
  Q_PROPERTY(bool hosting READ hosting NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QString settingsFailure READ settingsFailure NOTIFY changed)
  Q_PROPERTY(bool showConnection READ showConnection NOTIFY changed)
  Q_PROPERTY(QString selectedHostName READ selectedHostName NOTIFY changed)
  Q_PROPERTY(bool selectedHostUnavailable READ selectedHostUnavailable NOTIFY changed)
  Q_PROPERTY(bool connectionSaveFailed READ connectionSaveFailed NOTIFY changed)
  // Texts.
  Q_PROPERTY(QString thisDeviceLabel READ thisDeviceLabel CONSTANT)
  Q_PROPERTY(QString hostModeLabel READ hostModeLabel CONSTANT)
  Q_PROPERTY(QString clientModeLabel READ clientModeLabel CONSTANT)
  Q_PROPERTY(QString switchingLabel READ switchingLabel CONSTANT)
  Q_PROPERTY(QString connectedHostLabel READ connectedHostLabel CONSTANT)
  Q_PROPERTY(QString offlineHostLabel READ offlineHostLabel CONSTANT)
  Q_PROPERTY(QString loadingLabel READ loadingLabel CONSTANT)
  Q_PROPERTY(QString runHostLabel READ runHostLabel CONSTANT)
  Q_PROPERTY(QString runClientLabel READ runClientLabel CONSTANT)
  Q_PROPERTY(QString hintLabel READ hintLabel CONSTANT)
  Q_PROPERTY(QString retryLabel READ retryLabel CONSTANT)
  Q_PROPERTY(QString sheetTitle READ sheetTitle CONSTANT)
  Q_PROPERTY(QString closeLabel READ closeLabel CONSTANT)
  Q_PROPERTY(QString noneLabel READ noneLabel CONSTANT)
  Q_PROPERTY(QString saveFailedLabel READ saveFailedLabel CONSTANT)

 public:
  explicit HostsView(std::shared_ptr<HostsProvider> hosts, QObject* parent = nullptr);
  ~HostsView() override;

  bool entryShown() const;
  bool loading() const;
  bool enabled() const;
  QString initializationFailure() const;
  QString modeFailure() const;
  QVariantList hosts() const;
  bool showNone() const;
  bool saveFailed() const;
  QString failure() const;
  bool retrying() const;
  QString retryDiscoveryLabel() const;
  bool canHost() const;
  bool hosting() const;
  bool busy() const;
  QString settingsFailure() const;
  bool showConnection() const;
  QString selectedHostName() const;
  bool selectedHostUnavailable() const;
  bool connectionSaveFailed() const;
  QString thisDeviceLabel() const;
  QString hostModeLabel() const;
  QString clientModeLabel() const;
  QString switchingLabel() const;
  QString connectedHostLabel() const;
  QString offlineHostLabel() const;
  QString loadingLabel() const;
  QString runHostLabel() const;
  QString runClientLabel() const;
  QString hintLabel() const;
  QString retryLabel() const;
  QString sheetTitle() const;
  QString closeLabel() const;
  QString noneLabel() const;
  QString saveFailedLabel() const;

  // The red of error texts: FF453A on the dark palette, FF3B30 on the light one.
  Q_INVOKABLE static QColor errorColor(bool dark);

  Q_INVOKABLE void choose(bool hosting);
  Q_INVOKABLE void retry();
  Q_INVOKABLE void select(const QString& hostId);
  Q_INVOKABLE void retryDiscovery();

  const std::shared_ptr<HostsProvider>& provider() const { return m_hosts; }

 Q_SIGNALS:
  void changed();

 private:
  std::shared_ptr<HostsProvider> m_hosts;
  Listenable::ListenerId m_listener = 0;
};

}  // namespace trevix
