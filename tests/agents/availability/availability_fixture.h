#pragma once

// A test of the agent availability provider with fake clients (answers and delays on virtual
// time), a fake workspace gateway and usage meter, and selection callbacks that read the
// fixture's fields. Preference actions are written down.

#include "agents/availability/agent_availability_provider_impl.h"
#include "agents/support/fake_agent_client.h"
#include "agents/support/fake_availability_gateway.h"
#include "agents/support/fake_usage_provider.h"
#include "agents/usage/usage_attribution_registry.h"
#include "base/log.h"
#include "base/value.h"
#include "host_capabilities_fixture.h"
#include "models/rivu_host_identity.h"
#include "support/manual_clock_fixture.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace trevix {

inline void PrintTo(const AgentBackendStatus& status, std::ostream* out) {
  *out << status.backend << (status.installed ? " installed" : " missing")
       << (status.signedIn ? " signed-in" : " signed-out");
}

}  // namespace trevix

namespace trevix::test {

class AvailabilityTest : public ManualClockTest {
 protected:
  ~AvailabilityTest() override {
    if (provider) provider->dispose();
  }

  std::shared_ptr<AgentAvailabilityProviderImpl> makeProvider(bool observe = true) {
    AgentAvailabilityProviderImpl::Services services{
        .gateway = gateway,
        .preferences = {
            .selectAgentBackend = [this](std::string backend) -> QCoro::Task<void> {
              preferenceCalls.push_back("select " + backend);
              co_return;
            },
            .setBackendEnabled = [this](std::string backend, bool enabled) -> QCoro::Task<void> {
              preferenceCalls.push_back("enable " + backend + " " + (enabled ? "true" : "false"));
              co_return;
            }},
        .selection = {.settings = [this] { return workspaceSettings; },
                      .selectedConversation = [this] { return selectedConversation; },
                      .selectedProjectId = [this] { return selectedProjectId; },
                      .selectedProjectJobs = [this] { return selectedProjectJobs; }},
        .observe = observe,
        .usageProviders =
            [this](UsageAttributionSource attributions) {
              meters.push_back(std::make_shared<FakeUsageProvider>(clock, std::move(attributions)));
              meters.back()->rateLimits = meterRateLimits;
              meters.back()->delays = meterDelays;
              return meters.back();
            },
        .attributions = attributions,
        .log = log};
    provider = AgentAvailabilityProviderImpl::create(std::move(services), clock);
    notifications = 0;
    provider->addListener([this] { ++notifications; });
    return provider;
  }

  // Adopts both clients and lets their probes and usage reads answer.
  void adoptBoth() {
    provider->connectFoundationAgentClients({codex, claude});
    flushEvents();
  }

  // The settings as a map of the stored keys.
  void setSettings(const Value& map) { workspaceSettings = RivuWorkspaceSettings::fromMap(map); }

  std::shared_ptr<FakeAvailabilityGateway> gateway = std::make_shared<FakeAvailabilityGateway>();
  std::shared_ptr<MemoryLogSink> logSink = std::make_shared<MemoryLogSink>();
  std::shared_ptr<DebugLog> log =
      std::make_shared<DebugLog>(clock, logSink, std::chrono::microseconds(0));
  std::shared_ptr<UsageAttributionRegistry> attributions =
      std::make_shared<UsageAttributionRegistry>();
  std::shared_ptr<FakeAgentClient> codex = std::make_shared<FakeAgentClient>("codex", clock);
  std::shared_ptr<FakeAgentClient> claude = std::make_shared<FakeAgentClient>("claude", clock);

  RivuWorkspaceSettings workspaceSettings = RivuWorkspaceSettings::fromMap(Value::object());
  std::optional<RivuConversation> selectedConversation;
  std::string selectedProjectId = "p1";
  std::vector<RivuJob> selectedProjectJobs;
  // The rate limits each new meter starts with.
  Value meterRateLimits = Value::object();
  // How long each new meter takes over an event, by its label.
  std::map<std::string, Duration> meterDelays;

  std::vector<std::string> preferenceCalls;
  std::vector<std::shared_ptr<FakeUsageProvider>> meters;
  std::shared_ptr<AgentAvailabilityProviderImpl> provider;
  int notifications = 0;
};

}  // namespace trevix::test
