/*
 * Ties one account's providers to a single listenable: any change in setup, agents or hosts is
 * passed on, and the view then asks the shows and gates methods again. Those read the providers
 * directly, so nothing is cached here.
 */
#include "shell/launch/account_features.h"

#include "shell/bindings/app_account_bindings.h"
#include "shell/bindings/app_feature_bindings.h"
#include "shell/features/agent_session_provider.h"
#include "shell/features/project_setup_provider.h"
#include "shell/hosts/hosts_provider.h"
#include "shell/notifications/notifications_provider.h"

namespace trevix {

AccountFeatures::AccountFeatures(std::shared_ptr<AppAccountBindings> bindings,
                                 std::optional<Stream<Qt::ApplicationState>> applicationStates)
    : m_bindings(std::move(bindings)) {
  // The notification lifecycle: registration starts when the account's features are shown (a
  // second start of the same provider does nothing).
  m_bindings->features()->notifications()->start();
  // Without a stream, no return to the foreground is seen and nothing is refreshed on one.
  if (applicationStates) {
    m_applicationStates = applicationStates->listen(
        [this](const Qt::ApplicationState& state) { applicationStateChanged(state); });
  }
  m_setupListener = m_bindings->setup()->addListener([this] { notifyListeners(); });
  m_agentsListener = m_bindings->agents()->addListener([this] { notifyListeners(); });
  m_hostsListener = m_bindings->hosts()->addListener([this] { notifyListeners(); });
}

AccountFeatures::~AccountFeatures() {
  dispose();
}

// After dispose this and the two answers below are false, without touching the providers.
bool AccountFeatures::showsDataNotice() const {
  return !m_disposed && m_bindings->setup()->workspaceDataUnavailable();
}

bool AccountFeatures::showsUpdateBanner() const {
  return !m_disposed && m_bindings->updates() != nullptr;
}

bool AccountFeatures::gatesRepository() const {
  return !m_disposed && m_bindings->setup()->project().has_value();
}

WorkDefaultsGuard AccountFeatures::workDefaultsGuard() const {
  return makeWorkDefaultsGuard(m_bindings->agents());
}

void AccountFeatures::applicationStateChanged(Qt::ApplicationState state) {
  // Only a change into the active state counts: active, inactive, active refreshes once, at the
  // last step, and a repeated active does nothing.
  const bool returned = state == Qt::ApplicationActive && m_lastState != Qt::ApplicationActive;
  m_lastState = state;
  if (m_disposed || !returned) return;
  m_bindings->features()->notifications()->handleAppResumed();
  m_bindings->setup()->refreshAttachments();
}

void AccountFeatures::dispose() {
  if (m_disposed) return;
  // Set first, so that the destructor's call after an explicit dispose returns early and does not
  // remove the listeners twice.
  m_disposed = true;
  m_applicationStates.cancel();
  m_bindings->setup()->removeListener(m_setupListener);
  m_bindings->agents()->removeListener(m_agentsListener);
  m_bindings->hosts()->removeListener(m_hostsListener);
  Listenable::dispose();
}

}  // namespace trevix
