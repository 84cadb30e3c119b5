#pragma once

// The usage feature's part of one account's left panel: the usage button's state over the
// agent availability provider (which holds the usage meter) and the account's feature bindings,
// the refresh of the backends' usage when the panel shows it, and the weekly usage dialogs it
// opens.
//
// Lifetime: made by the composition for one account's workspace views and destroyed with them;
// it holds the availability provider and listens to it and to the capacity source until it goes.
// Dialogs it opened are its children. Runs on the GUI thread; the clock must outlive it.

#include "agents/usage/usage_backend_capacity.h"
#include "base/async/listenable.h"

#include <QtCore/QObject>
#include <QtCore/QVariantMap>

#include <memory>
#include <vector>

namespace trevix {

class AgentAvailabilityProvider;
class Clock;

class UsageScope final : public QObject {
  Q_OBJECT
  // UsageViewMaps::button.
  Q_PROPERTY(QVariantMap button READ button NOTIFY changed)

 public:
  struct Dependencies {
    std::shared_ptr<AgentAvailabilityProvider> agents;
    // The account's feature bindings, whose changes may change the capacities.
    std::shared_ptr<Listenable> capacitySource{};
    Clock* clock = nullptr;
  };

  explicit UsageScope(Dependencies dependencies, QObject* parent = nullptr);
  ~UsageScope() override;

  const Dependencies& dependencies() const { return m_deps; }
  QVariantMap button() const { return m_button; }
  // What each backend has left; none while no host is connected.
  std::vector<UsageBackendCapacity> capacities() const;

  // Asks the backends for fresh usage: once for each usage section that shows.
  Q_INVOKABLE void refresh();
  // A dialog (a UsageModalView) for one opening of the weekly usage sheet.
  Q_INVOKABLE QObject* openModal(bool managesProviders);
  // The sheet of `modal` has closed, however.
  Q_INVOKABLE void modalClosed(QObject* modal);

 Q_SIGNALS:
  void changed();

 private:
  void rebuild();

  Dependencies m_deps;
  Listenable::ListenerId m_agentsListener = 0;
  Listenable::ListenerId m_sourceListener = 0;
  QVariantMap m_button;
};

}  // namespace trevix
