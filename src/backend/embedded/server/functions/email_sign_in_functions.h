#pragma once

// The family of the e-mail sign-in callables, "requestEmailOtp" and "verifyEmailOtp". A verified
// address signs in as its account, whose user record and account document the family creates on
// the first sign-in. Codes go through the backend's sign-in code delivery; the request answers
// with the code itself only in development mode.

#include "backend/embedded/server/function_module.h"

namespace trevix {

FunctionModule emailSignInFunctions();

}  // namespace trevix
