#pragma once

// What the agent runtimes need of the account's usage meter: it folds every agent event into
// usage records, keeps the provider's latest rate limits, and binds its records to the selected
// project. The meter itself is built with the usage views; the agent availability provider creates
// it through a UsageProviderFactory and feeds it the adopted clients' events.
//
// Lifetime: made by the factory and owned by the agent availability provider, which disposes it
// with itself or when it recreates it; runs on the engine's event loop. Tasks it hands out do not
// keep it alive; after dispose() they complete without effect.

#include "agents/runtimes/agent_event.h"
#include "agents/usage/usage_attribution.h"
#include "base/async/listenable.h"
#include "base/value.h"
#include "models/rivu_usage_record.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace trevix {

// Answers the attribution of a provider thread id.
using UsageAttributionSource = std::function<UsageAttribution(std::string threadId)>;
// Given a project id, a map whose "organizationId", "hostId" and "hostAccountId" (each may be
// absent) are written into the usage records of that project.
using UsageHostContextResolver = std::function<Value(std::string projectId)>;

class UsageProvider : public Listenable {
 public:
  // Rate-limit updates, turn starts, token usage and turn completions; other events are ignored.
  // Never fails: a failure is recorded by the meter.
  virtual QCoro::Task<void> processCodexEvent(AgentEvent event) = 0;
  // The merged Codex rate limits, with "primary" and "secondary" entries when known; an empty map
  // at first.
  virtual Value currentRateLimits() const = 0;
  // What the meter does when no agent client can be asked.
  virtual QCoro::Task<void> refresh() = 0;
  virtual void bindProject(std::string projectId) = 0;
  // Schedules, at most once, the retirement of old source history.
  virtual void retireSourceHistoryOnAccess() = 0;
  virtual void setHostContextResolver(UsageHostContextResolver resolver) = 0;
  // The usage records of the bound project, as the usage views list them; none from a meter that
  // keeps no history.
  virtual std::vector<RivuUsageRecord> records() const { return {}; }
  virtual void dispose() = 0;
};

using UsageProviderFactory =
    std::function<std::shared_ptr<UsageProvider>(UsageAttributionSource attributions)>;

}  // namespace trevix
