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
// Asks the user, over the view that asked, whether the organization may merge work that passes
// validation on its own (the texts below); true when they allow it.
using MergeConsentQuestion = std::function<QCoro::Task<bool>()>;
// Yields whether the work may go on; an absent result counts as yes.
using WorkDefaultsGuard =
    std::function<QCoro::Task<std::optional<bool>>(ViewMounted mounted, MergeConsentQuestion ask)>;

inline constexpr const char* kNoOrganizationSelected =
    "Trevix Rivu has not selected an organization yet.";

// What the consent question says.
struct MergeConsentTexts {
  static constexpr const char* kTitle = "Merge finished work automatically?";
  static constexpr const char* kBody =
      "Agents work on this organization's projects only with automatic merging: Trevix Rivu then "
      "merges work that passes validation into the main branch on its own, for everyone in the "
      "organization.";
  static constexpr const char* kAllow = "Allow automatic merging";
  static constexpr const char* kNotNow = "Not now";
  static constexpr const char* kAllowKey = "trevix-code-merge-consent-allow";
  static constexpr const char* kNotNowKey = "trevix-code-merge-consent-not-now";
};

// Fails ("invalid-state", kNoOrganizationSelected) without a policy; false when the view is gone
// before or after the wait. While the organization has no current consent to automatic merging
// the user is asked first (never on their behalf): false, and nothing sent, unless they allow it;
// without a question nothing is asked and the organization keeps its merge policies. Otherwise
// true once automatic merging is settled.
QCoro::Task<bool> ensureWorkPolicyDefaults(ViewMounted mounted,
                                           std::shared_ptr<WorkPolicyController> policy,
                                           MergeConsentQuestion ask = {});

// The guard over the agent session's current work policy; without the session (the account is
// gone) it fails as without an organization.
WorkDefaultsGuard makeWorkDefaultsGuard(std::weak_ptr<AgentSessionProvider> agents);

}  // namespace trevix
