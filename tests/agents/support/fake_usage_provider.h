#pragma once

// A usage meter for tests of the agent availability provider: it writes down the events it is
// handed (by their "label" parameter, else their method) and takes as long as the test says for
// each, on the test's clock. Its rate limits and refresh are set by the test.

#include "agents/usage/usage_provider.h"
#include "base/clock.h"

#include <qcoro/qcorotask.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace trevix::test {

class FakeUsageProvider final : public UsageProvider {
 public:
  FakeUsageProvider(Clock& clock, UsageAttributionSource attributions)
      : attributionSource(std::move(attributions)), m_clock(clock) {}

  QCoro::Task<void> processCodexEvent(AgentEvent event) override {
    const std::string label = event.params.value("label", event.method);
    started.push_back(label);
    const auto delay = delays.find(label);
    if (delay != delays.end()) co_await m_clock.sleep(delay->second);
    processed.push_back(label);
  }
  Value currentRateLimits() const override { return rateLimits; }
  QCoro::Task<void> refresh() override {
    ++refreshes;
    co_return;
  }
  void bindProject(std::string projectId) override {
    boundProjects.push_back(std::move(projectId));
  }
  void retireSourceHistoryOnAccess() override { ++retirementRequests; }
  void setHostContextResolver(UsageHostContextResolver resolver) override {
    hostContext = std::move(resolver);
  }
  void dispose() override {
    disposed = true;
    Listenable::dispose();
  }

  UsageAttributionSource attributionSource;
  UsageHostContextResolver hostContext;
  Value rateLimits = Value::object();
  std::map<std::string, Duration> delays;
  std::vector<std::string> started;
  std::vector<std::string> processed;
  std::vector<std::string> boundProjects;
  int refreshes = 0;
  int retirementRequests = 0;
  bool disposed = false;

 private:
  Clock& m_clock;
};

}  // namespace trevix::test
