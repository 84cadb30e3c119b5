/*
 * Settles automatic merging before work is sent, stopping with false as soon as the asking view is
 * gone or the user refuses. The guard is a thin wrapper that looks up the policy anew on each run.
 */
#include "shell/launch/work_defaults_guard.h"

#include "base/error.h"
#include "shell/features/agent_session_provider.h"
#include "shell/features/work_policy_controller.h"

namespace trevix {

QCoro::Task<bool> ensureWorkPolicyDefaults(ViewMounted mounted,
                                           std::shared_ptr<WorkPolicyController> policy,
                                           MergeConsentQuestion ask) {
  if (!policy) throw Error("invalid-state", kNoOrganizationSelected);
  // An empty check counts as shown. The reference is to the coroutine's own parameter, so it holds
  // across the waits.
  const auto shown = [&mounted] { return !mounted || mounted(); };
  if (!shown()) co_return false;
  // Policy: ask before anything is sent; a refusal ends the work quietly.
  if (ask) {
    const std::optional<std::string> version = co_await policy->consentToAsk();
    if (!shown()) co_return false;
    // No version means there is nothing to ask. Otherwise acceptance is recorded for the version
    // read before the question.
    if (version) {
      const bool allowed = co_await ask();
      if (!allowed || !shown()) co_return false;
      co_await policy->acceptConsent(*version);
    }
  }
  co_await policy->ensureAutomaticMerging();
  co_return shown();
}

WorkDefaultsGuard makeWorkDefaultsGuard(std::weak_ptr<AgentSessionProvider> agents) {
  return
      [agents](ViewMounted mounted, MergeConsentQuestion ask) -> QCoro::Task<std::optional<bool>> {
        std::shared_ptr<WorkPolicyController> policy;
        // Without a session the policy stays null, and the call below throws.
        if (const auto session = agents.lock()) policy = session->workPolicy();
        co_return co_await ensureWorkPolicyDefaults(std::move(mounted), std::move(policy),
                                                    std::move(ask));
      };
}

}  // namespace trevix
