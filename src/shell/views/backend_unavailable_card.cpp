/*
 * Builds the rows of the card from the availability provider each time they are read, and keeps no
 * copy of them. A change in the provider reaches the listener, which emits changed() so that QML
 * reads rows() again; a switch goes the other way, through setEnabled() to the provider. The
 * status and usage texts come from static helpers that depend only on their arguments.
 */
#include "shell/views/backend_unavailable_card.h"

#include "agents/availability/agent_availability_provider.h"
#include "base/async/launch.h"
#include "quilm/text/string_resolver.h"
#include "shell/texts/user_texts.h"

#include <QtCore/QPointer>
#include <QtCore/QStringList>
#include <QtCore/QVariantMap>

#include <cmath>
#include <utility>
#include <vector>

namespace trevix {

namespace {

// The id is what the provider's statuses, usage and settings are looked up by; the name is only
// for display. The order of the table is the order of the rows.
struct CardBackend {
  const char* id;
  const char* name;
};
constexpr CardBackend kCardBackends[] = {{"codex", "Codex"}, {"claude", "Claude Rivu"}};

std::string resolved(SettingsString value, const StringResolver& resolver) {
  return localized(value).resolve(resolver);
}

}  // namespace

BackendUnavailableCard::BackendUnavailableCard(std::shared_ptr<AgentAvailabilityProvider> agents,
                                               std::shared_ptr<const StringResolver> resolver,
                                               QObject* parent)
    : QObject(parent), m_agents(agents), m_resolver(std::move(resolver)) {
  // Without a provider there is nothing to follow: rows() stays empty and setEnabled() does
  // nothing.
  if (!agents) return;
  // The listener holds a guarded pointer, so a call that arrives after the card has gone does
  // nothing.
  const QPointer<BackendUnavailableCard> self(this);
  m_listener = agents->addListener([self] {
    if (self) Q_EMIT self->changed();
  });
}

BackendUnavailableCard::~BackendUnavailableCard() {
  // The card does not keep the provider alive; once it has gone there is no listener left to
  // remove.
  if (const auto agents = m_agents.lock()) agents->removeListener(m_listener);
}

QString BackendUnavailableCard::message() const {
  return QStringLiteral(
      "To resume conversations, please ensure you have backend provider(s) active with available "
      "usage remaining.");
}

std::string BackendUnavailableCard::statusText(const std::optional<AgentBackendStatus>& status,
                                               const StringResolver& resolver) {
  // An unknown status reads the same as a backend that is not installed. This comes before the
  // sign-in test, so a missing backend is never shown as signed out.
  if (!status || !status->installed)
    return resolved(SettingsString::agentBackendUnavailable, resolver);
  if (!status->signedIn) return resolved(SettingsString::agentBackendSignedOut, resolver);
  return resolved(SettingsString::agentBackendReady, resolver);
}

std::vector<std::string> BackendUnavailableCard::usageLines(
    const std::optional<AgentBackendUsage>& usage, const StringResolver& resolver) {
  if (!usage || usage->windows.empty()) {
    return {resolved(SettingsString::agentBackendNoUsage, resolver)};
  }
  std::vector<std::string> lines;
  for (const AgentBackendUsageWindow& window : usage->windows) {
    // A window with an id other than these two shows the id itself as its label.
    std::string line =
        window.id == "five_hour" ? resolved(SettingsString::agentBackendFiveHourWindow, resolver)
        : window.id == "weekly"  ? resolved(SettingsString::agentBackendWeeklyWindow, resolver)
                                 : window.id;
    // The percentage is left out when unknown, and otherwise rounded to the nearest whole number:
    // 41.6 reads "42% left". The limited or OK text follows in both cases.
    if (window.remainingPercent) {
      line += " \u00B7 " + std::to_string(std::lround(*window.remainingPercent)) + "% left";
    }
    line += " \u00B7 " + resolved(window.limited ? SettingsString::agentBackendLimited
                                                 : SettingsString::agentBackendOk,
                                  resolver);
    lines.push_back(std::move(line));
  }
  return lines;
}

QVariantList BackendUnavailableCard::rows() const {
  const auto agents = m_agents.lock();
  if (!agents) return {};
  const RivuWorkspaceSettings settings = agents->settings();
  // Absent statuses still give one row per backend, each with the unavailable text and not ready.
  const std::optional<std::vector<AgentBackendStatus>> statuses = agents->agentBackendStatuses();
  QVariantList rows;
  for (const CardBackend& backend : kCardBackends) {
    std::optional<AgentBackendStatus> status;
    if (statuses) {
      for (const AgentBackendStatus& known : *statuses) {
        if (known.backend == backend.id) {
          status = known;
          break;
        }
      }
    }
    // Asked for apart from the status, so a backend without a status can still show its usage.
    const std::optional<AgentBackendUsage> usage = agents->usageForBackend(backend.id);
    QStringList lines;
    for (const std::string& line : usageLines(usage, *m_resolver)) {
      lines.push_back(QString::fromStdString(line));
    }
    rows.push_back(QVariantMap{
        {QStringLiteral("backend"), QString::fromLatin1(backend.id)},
        {QStringLiteral("name"), QString::fromLatin1(backend.name)},
        {QStringLiteral("enabled"), settings.backendEnabled(backend.id)},
        {QStringLiteral("ready"), status && status->isReady()},
        {QStringLiteral("status"), QString::fromStdString(statusText(status, *m_resolver))},
        {QStringLiteral("usage"), lines},
        {QStringLiteral("usageLimited"), usage && usage->anyLimited()}});
  }
  return rows;
}

void BackendUnavailableCard::setEnabled(const QString& backend, bool enabled) {
  const auto agents = m_agents.lock();
  if (!agents) return;
  // No changed() is emitted here; the rows are read again when the provider calls the listener.
  launch(agents->setBackendEnabled(backend.toStdString(), enabled),
         "turn an agent backend on or off");
}

}  // namespace trevix
