#pragma once

// The card a chat reply shows in place of its text when no agent backend could take the work:
// for Codex, then Claude Rivu, the backend's state, its usage and a switch that turns it on or
// off in the workspace settings. Least form until the agent preferences bring theirs (issue 91):
// one plain line per usage window, without the reset countdown.
//
// Lifetime: made by the composition for one chat page (QObject parent); it holds the account's
// availability provider weakly and follows its changes until destroyed. A switch's write is
// launched and holds the provider, not the card. Runs on the GUI thread.

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariantList>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class AgentAvailabilityProvider;
class StringResolver;
struct AgentBackendStatus;
struct AgentBackendUsage;

class BackendUnavailableCard final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString message READ message CONSTANT)
  // {backend, name, enabled, ready, status, usage (texts), usageLimited (per line)} of Codex,
  // then Claude Rivu.
  Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)

 public:
  BackendUnavailableCard(std::shared_ptr<AgentAvailabilityProvider> agents,
                         std::shared_ptr<const StringResolver> resolver, QObject* parent = nullptr);
  ~BackendUnavailableCard() override;

  QString message() const;
  QVariantList rows() const;
  Q_INVOKABLE void setEnabled(const QString& backend, bool enabled);

  // A backend's state as its status label reads it, without a probe running.
  static std::string statusText(const std::optional<AgentBackendStatus>& status,
                                const StringResolver& resolver);
  // One line per usage window ("5h Limit · 42% left"); the no-usage text without one.
  static std::vector<std::string> usageLines(const std::optional<AgentBackendUsage>& usage,
                                             const StringResolver& resolver);

 Q_SIGNALS:
  void changed();

 private:
  std::weak_ptr<AgentAvailabilityProvider> m_agents;
  std::shared_ptr<const StringResolver> m_resolver;
  std::uint64_t m_listener = 0;
};

}  // namespace trevix
