#pragma once

// The providers of features this application does not carry yet, in their least form: empty
// state, nothing loaded, every operation a no-op that completes at once. Each feature's own
// provider replaces its factory here.

#include "shell/bindings/app_account_bindings.h"
#include "shell/bindings/app_feature_bindings.h"

namespace trevix {

// Fills the factories of the missing features, those not given; the preferences, agents and
// notifications factories are left as given.
AppFeatureFactories withLeastFeatureProviders(AppFeatureFactories factories);

}  // namespace trevix

namespace trevix {

// Fills the factories of project setup, the agent session and preview launching: no project, no
// hosting (turning it on fails), nothing to close.
AppAccountFactories withLeastAccountProviders(AppAccountFactories factories);

}  // namespace trevix
