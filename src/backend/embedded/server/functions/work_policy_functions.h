#pragma once

// The organization work policy family: "setOrganizationWorkPolicy" and
// "resolveAutomaticMergeConsent". Both are idempotent by key, open only to active owners and
// admins of the organization, and answer with the stored policy under "policy".

#include "backend/embedded/server/function_module.h"

namespace trevix {

FunctionModule workPolicyFunctions();

}  // namespace trevix
