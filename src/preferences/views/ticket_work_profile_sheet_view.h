#pragma once

// The ticket work profile sheet for QML: for the backend it shows, the AI mode ladder's stop
// cards or the three ticket tiers' cards over the agent preferences provider's profile and the
// connected host's model catalog, with the reasoning being dragged shown in place; whether the
// backend is ready here; the last save failure. Every choice is saved at once through the
// provider, a reset restores the catalog's default. Without host settings to configure, the sheet
// says so instead. Rebuilds whenever the provider notifies.
//
// Lifetime: a child of the sheet's opener (the global settings' agent section), dropped when the
// sheet closes; it holds the section's provider and listens to it until it goes. On the GUI
// thread.

#include "base/async/listenable.h"
#include "models/rivu_model_option.h"
#include "preferences/ai_mode/ticket_work_profile_sheet_state.h"

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariant>
#include <QtCore/QVariantList>
#include <QtCore/QVariantMap>

#include <memory>
#include <string>
#include <vector>

namespace trevix {

class AgentAvailabilityProvider;
class AgentPreferencesProviderImpl;

class TicketWorkProfileSheetView : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("Made by the agent section.")
  Q_PROPERTY(bool available READ available NOTIFY changed)
  Q_PROPERTY(QString backend READ backend NOTIFY changed)
  Q_PROPERTY(bool backendReady READ backendReady NOTIFY changed)
  // "aiMode" or "ticketComplexity".
  Q_PROPERTY(QString view READ view NOTIFY changed)
  // AgentPreferencesViewMaps::workTierCard maps, in order.
  Q_PROPERTY(QVariantList stopCards READ stopCards NOTIFY changed)
  Q_PROPERTY(QVariantList tierCards READ tierCards NOTIFY changed)
  // The save failure line; null without one.
  Q_PROPERTY(QVariant saveError READ saveError NOTIFY changed)
  Q_PROPERTY(QVariantMap texts READ texts CONSTANT)

 public:
  TicketWorkProfileSheetView(std::shared_ptr<AgentPreferencesProviderImpl> provider,
                             std::shared_ptr<AgentAvailabilityProvider> agents,
                             QObject* parent = nullptr);
  ~TicketWorkProfileSheetView() override;

  bool available() const;
  QString backend() const;
  bool backendReady() const;
  QString view() const;
  QVariantList stopCards() const;
  QVariantList tierCards() const;
  QVariant saveError() const;
  static QVariantMap texts();

  Q_INVOKABLE void selectBackend(const QString& backend);
  Q_INVOKABLE void selectView(const QString& view);
  // A reasoning dragged on the card of a stop or tier.
  Q_INVOKABLE void previewReasoning(const QString& key, const QString& reasoning);
  // {model, reasoning} chosen for a stop or tier; null resets it to the catalog's default.
  Q_INVOKABLE void choose(const QString& key, const QVariant& assignment);
  // The model picker of the shown backend: { options: [{id, label}], selectedId, emptyText }.
  Q_INVOKABLE QVariantMap modelPicker(const QString& selectedId) const;

 Q_SIGNALS:
  void changed();

 private:
  std::string shownBackend() const;
  // The connected host's models of the shown backend; empty without a host.
  std::vector<RivuModelOption> models() const;

  std::shared_ptr<AgentPreferencesProviderImpl> m_provider;
  std::shared_ptr<AgentAvailabilityProvider> m_agents;
  Listenable::ListenerId m_listener = 0;
  // The backend and view fix on their first read, which a const getter may make.
  mutable TicketWorkProfileSheetState m_state;
};

}  // namespace trevix
