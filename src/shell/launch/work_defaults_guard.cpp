#include "shell/launch/work_defaults_guard.h"

#include "base/error.h"
#include "shell/features/agent_session_provider.h"
#include "shell/features/work_policy_controller.h"

namespace trevix {

QCoro::Task<bool> ensureWorkPolicyDefaults(ViewMounted mounted,
                                           std::shared_ptr<WorkPolicyController> policy) {
  if (!policy) throw Error("invalid-state", kNoOrganizationSelected);
  if (mounted && !mounted()) co_return false;
  co_await policy->ensureAutomaticMerging();
  co_return !mounted || mounted();
}

WorkDefaultsGuard makeWorkDefaultsGuard(std::weak_ptr<AgentSessionProvider> agents) {
  return [agents](ViewMounted mounted) -> QCoro::Task<std::optional<bool>> {
    std::shared_ptr<WorkPolicyController> policy;
    if (const auto session = agents.lock()) policy = session->workPolicy();
    co_return co_await ensureWorkPolicyDefaults(std::move(mounted), std::move(policy));
  };
}

}  // namespace trevix
