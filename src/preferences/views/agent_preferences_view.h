#pragma once

// The agent section of one opening of the global settings sheet for QML: each backend's row (its
// state, install or sign-in action, install notice, usage lines and switch) and usage reserve, over
// an agent preferences provider made for this opening. QML reports the user's choices through it.
//
// Lifetime: made by the composition for one opening of the sheet as a child of the sheet's
// settings view; close() (called when the sheet has closed or failed to show, or by its
// destruction) disposes the provider once. It holds the provider and, through it, the sources.
// Runs on the GUI thread.

#include "base/async/listenable.h"
#include "preferences/backends/agent_preferences_core.h"
#include "shell/views/agent_settings_section.h"

#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <memory>

namespace trevix {

class AgentPreferencesProviderImpl;

class AgentPreferencesView final : public AgentSettingsSection {
  Q_OBJECT
  // AgentPreferencesViewMaps::section.
  Q_PROPERTY(QVariantMap section READ section NOTIFY changed)

 public:
  explicit AgentPreferencesView(AgentPreferencesSources sources, QObject* parent = nullptr);
  ~AgentPreferencesView() override;

  const std::shared_ptr<AgentPreferencesProviderImpl>& provider() const { return m_provider; }
  QVariantMap section() const { return m_section; }
  std::exception_ptr actionFailure() const override;
  void close() override;

  Q_INVOKABLE void setEnabled(const QString& backend, bool enabled);
  // The reserve stop at `index` of the backend's selector: shown while dragged, saved on release.
  Q_INVOKABLE void previewReserve(const QString& backend, int index);
  Q_INVOKABLE void commitReserve(const QString& backend, int index);
  Q_INVOKABLE void install(const QString& backend);
  // Connect, or Retry: a press while that sign-in runs is ignored, a sign-in waiting for its
  // code is started again.
  Q_INVOKABLE void signIn(const QString& backend);
  // The ticket work profile sheet of this opening over its provider, a child of this section;
  // closing it drops it.
  Q_INVOKABLE QObject* openTicketWorkProfile();
  Q_INVOKABLE void closeTicketWorkProfile(QObject* sheet);

 private:
  void rebuild();
  void changeReserve(const QString& backend, int index, bool commit);

  std::shared_ptr<AgentAvailabilityProvider> m_agents;
  std::shared_ptr<AgentPreferencesProviderImpl> m_provider;
  Listenable::ListenerId m_listener = 0;
  QVariantMap m_section;
  bool m_closed = false;
};

}  // namespace trevix
