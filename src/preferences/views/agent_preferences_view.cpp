/*
 * Connects one opening of the agent section to its provider. Choices from QML go to the provider,
 * whose listener calls rebuild() to map the new state into m_section and emit changed(). After
 * close(), the QML entry points that act on the provider do nothing, and openTicketWorkProfile()
 * returns null.
 */
#include "preferences/views/agent_preferences_view.h"

#include "base/async/launch.h"
#include "preferences/backends/agent_backend_setting_rules.h"
#include "preferences/backends/agent_preferences_provider_impl.h"
#include "preferences/views/agent_preferences_view_maps.h"
#include "preferences/views/ticket_work_profile_sheet_view.h"

#include <utility>

namespace trevix {

namespace {

// The string_view points into `text`, so `text` must stay a named local until the result has been
// copied out.
std::string agentBackendId(const QString& backend) {
  const std::string text = backend.toStdString();
  return AgentBackend::normalized(std::string_view(text));
}

}  // namespace

AgentPreferencesView::AgentPreferencesView(AgentPreferencesSources sources, QObject* parent)
    : AgentSettingsSection(parent), m_agents(sources.agents) {
  // m_agents was copied in the initializer list, before `sources` is moved from here.
  m_provider = AgentPreferencesProviderImpl::create(std::move(sources));
  m_listener = m_provider->addListener([this] { rebuild(); });
  rebuild();
}

AgentPreferencesView::~AgentPreferencesView() {
  close();
}

std::exception_ptr AgentPreferencesView::actionFailure() const {
  return m_provider->state().settingsSaveError;
}

// The flag is set first so that a repeated call, such as the destructor's, stops at once. The
// listener goes before dispose().
void AgentPreferencesView::close() {
  if (m_closed) return;
  m_closed = true;
  m_provider->removeListener(m_listener);
  m_provider->dispose();
}

void AgentPreferencesView::rebuild() {
  if (m_closed) return;
  m_section = AgentPreferencesViewMaps::section(m_provider->state(), *m_agents);
  Q_EMIT changed();
}

void AgentPreferencesView::setEnabled(const QString& backend, bool enabled) {
  if (m_closed) return;
  m_provider->setEnabled(agentBackendId(backend), enabled);
}

void AgentPreferencesView::changeReserve(const QString& backend, int index, bool commit) {
  using Rules = AgentBackendSettingRules;
  // An index outside the stops is dropped, so the subscript below stays in range.
  if (m_closed || index < 0 || index >= static_cast<int>(Rules::reserveStops().size())) return;
  const std::optional<std::int64_t> percentage =
      Rules::stopPercentage(Rules::reserveStops()[static_cast<std::size_t>(index)]);
  m_provider->setReserve(
      Rules::updateReserve(m_provider->state().reservePercent, agentBackendId(backend), percentage),
      commit);
}

void AgentPreferencesView::previewReserve(const QString& backend, int index) {
  changeReserve(backend, index, false);
}

void AgentPreferencesView::commitReserve(const QString& backend, int index) {
  changeReserve(backend, index, true);
}

void AgentPreferencesView::install(const QString& backend) {
  if (m_closed) return;
  launch(m_provider->setUpBackend(agentBackendId(backend), true), "install the agent backend");
}

void AgentPreferencesView::signIn(const QString& backend) {
  if (m_closed) return;
  const std::string id = agentBackendId(backend);
  const AgentPreferencesState& state = m_provider->state();
  // A running sign-in ignores the press unless it waits for its code; that one is retried below.
  if (state.busyBackend == id && state.signInCodeBackend != id) return;
  if (state.signInCodeBackend == id) {
    launch(m_provider->retrySignIn(id), "sign the agent backend in again");
  } else {
    launch(m_provider->setUpBackend(id, false), "sign the agent backend in");
  }
}

QObject* AgentPreferencesView::openTicketWorkProfile() {
  if (m_closed) return nullptr;
  return new TicketWorkProfileSheetView(m_provider, m_agents, this);
}

void AgentPreferencesView::closeTicketWorkProfile(QObject* sheet) {
  // Only this view's own children are deleted, and deleteLater() lets the calling QML handler
  // finish first.
  if (sheet && sheet->parent() == this) sheet->deleteLater();
}

}  // namespace trevix
