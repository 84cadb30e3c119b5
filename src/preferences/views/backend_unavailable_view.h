#pragma once

// The backend-unavailable card for QML, which the chat shows in place of a message when no agent
// backend can take work: the workspace's switch, the status and the usage of each backend, and the
// switch's change, written to the workspace settings at once.
//
// Lifetime: made by the composition for one chat page as its child; it holds the account's
// availability provider and listens to it until it goes. Runs on the GUI thread.

#include "base/async/listenable.h"

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <memory>

namespace trevix {

class AgentAvailabilityProvider;

class BackendUnavailableView final : public QObject {
  Q_OBJECT
  // AgentPreferencesViewMaps::unavailableCard.
  Q_PROPERTY(QVariantMap content READ content NOTIFY changed)

 public:
  explicit BackendUnavailableView(std::shared_ptr<AgentAvailabilityProvider> agents,
                                  QObject* parent = nullptr);
  ~BackendUnavailableView() override;

  QVariantMap content() const { return m_card; }
  Q_INVOKABLE void setEnabled(const QString& backend, bool enabled);

 Q_SIGNALS:
  void changed();

 private:
  void rebuild();

  std::shared_ptr<AgentAvailabilityProvider> m_agents;
  Listenable::ListenerId m_listener = 0;
  QVariantMap m_card;
};

}  // namespace trevix
