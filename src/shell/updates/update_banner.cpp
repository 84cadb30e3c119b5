/*
 * Picks the banner by elimination: first the cases with nothing to show, then the forced
 * requirements, and last the fetched release.
 */
#include "shell/updates/update_banner.h"

#include "shell/updates/update_policy_evaluator.h"

namespace trevix {

UpdateBannerKind updateBannerOf(const UpdateCoordinatorSnapshot& snapshot) {
  if (!snapshot.native.bridgeAvailable || snapshot.requirement == UpdateRequirement::none) {
    return UpdateBannerKind::hidden;
  }
  if (snapshot.requirement != UpdateRequirement::standard) return UpdateBannerKind::installing;
  const bool fetched = snapshot.native.phase == UpdatePhase::readyToInstall ||
                       snapshot.native.phase == UpdatePhase::downloaded;
  // Without a policy nothing can match, so a fetched release stays hidden; testing the policy
  // first also protects the dereference.
  const bool matches =
      snapshot.policy &&
      !UpdatePolicyEvaluator::selectedReleaseMismatch(snapshot.native, *snapshot.policy);
  return fetched && matches ? UpdateBannerKind::ready : UpdateBannerKind::hidden;
}

}  // namespace trevix
