#pragma once

// Whether the account's work runs on this machine, as project setup and the account views ask
// it, and the hosting switch as the hosts provider uses it. The adapters own nothing and are
// never disposed; they run on the engine's event loop.

#include "base/async/listenable.h"
#include "shell/hosts/host_execution_access.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class AgentAvailabilityProvider;
class AgentSessionProvider;
class MergedChangeSource;
class RivuHostInstallIdentityStore;

class ProjectExecutionAccess {
 public:
  virtual ~ProjectExecutionAccess() = default;
  virtual Listenable& changes() const = 0;
  virtual bool runsLocally() const = 0;
  virtual std::optional<std::string> connectedHostId() const = 0;
  virtual bool canConfigureFolders() const = 0;
};

// Every signed-in account of the main engine. Reads the agent session when used, since the
// session is created after the adapter.
class ProjectExecutionAdapter final : public ProjectExecutionAccess {
 public:
  using SessionReading = std::function<std::shared_ptr<AgentSessionProvider>()>;
  explicit ProjectExecutionAdapter(SessionReading session) : m_session(std::move(session)) {}

  Listenable& changes() const override;
  bool runsLocally() const override;
  std::optional<std::string> connectedHostId() const override;
  bool canConfigureFolders() const override;

 private:
  SessionReading m_session;
  mutable Listenable m_unchanging;
};

// The client-only workspace inside a preview instance: the availability provider speaks for the
// connected host, and nothing runs here.
class RemoteProjectExecutionAdapter final : public ProjectExecutionAccess {
 public:
  explicit RemoteProjectExecutionAdapter(std::shared_ptr<AgentAvailabilityProvider> agents)
      : m_agents(std::move(agents)) {}

  Listenable& changes() const override;
  bool runsLocally() const override { return false; }
  std::optional<std::string> connectedHostId() const override;
  bool canConfigureFolders() const override;

 private:
  std::shared_ptr<AgentAvailabilityProvider> m_agents;
};

// A workspace that never hosts: hosting is unsupported and off, and turning it on fails.
class ClientExecutionAdapter final : public ProjectExecutionAccess, public HostExecutionAccess {
 public:
  ClientExecutionAdapter();
  ~ClientExecutionAdapter() override;

  Listenable& changes() const override;
  bool runsLocally() const override { return false; }
  std::optional<std::string> connectedHostId() const override { return std::nullopt; }
  bool canConfigureFolders() const override { return false; }

  bool supported() const override { return false; }
  bool running() const override { return false; }
  QCoro::Task<std::string> resolveInstallId() override;
  QCoro::Task<void> setEnabled(bool enabled) override;

 private:
  std::shared_ptr<MergedChangeSource> m_changes;
};

// Hosting through the account's agent session.
class HostExecutionAdapter final : public HostExecutionAccess {
 public:
  HostExecutionAdapter(std::shared_ptr<AgentSessionProvider> session,
                       std::shared_ptr<RivuHostInstallIdentityStore> installIdentities)
      : m_session(std::move(session)), m_installIdentities(std::move(installIdentities)) {}

  bool supported() const override;
  bool running() const override;
  QCoro::Task<std::string> resolveInstallId() override;
  QCoro::Task<void> setEnabled(bool enabled) override;

 private:
  std::shared_ptr<AgentSessionProvider> m_session;
  std::shared_ptr<RivuHostInstallIdentityStore> m_installIdentities;
};

}  // namespace trevix
