#pragma once

// The work-defaults guard that the account's panels hand to every place that sends work: before
// work goes out, the bound organization's automatic-merging consent is settled.
//
// Lifetime: the guard holds the agent session weakly and reads its work policy each time it runs;
// a run in flight holds the policy it read. Runs on the engine's event loop.

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace trevix {

class AgentSessionProvider;
class WorkPolicyController;

// Whether the view that asked is still shown.
using ViewMounted = std::function<bool()>;
// Yields whether the work may go on; an absent result counts as yes.
using WorkDefaultsGuard = std::function<QCoro::Task<std::optional<bool>>(ViewMounted mounted)>;

inline constexpr const char* kNoOrganizationSelected =
    "Trevix Rivu has not selected an organization yet.";

// Fails ("invalid-state", kNoOrganizationSelected) without a policy; false when the view is gone
// before or after the wait; otherwise true once automatic merging is settled.
QCoro::Task<bool> ensureWorkPolicyDefaults(ViewMounted mounted,
                                           std::shared_ptr<WorkPolicyController> policy);

// The guard over the agent session's current work policy; without the session (the account is
// gone) it fails as without an organization.
WorkDefaultsGuard makeWorkDefaultsGuard(std::weak_ptr<AgentSessionProvider> agents);

}  // namespace trevix
