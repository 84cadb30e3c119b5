#pragma once

// The module of the e-mail sign-in callables, "requestEmailOtp" and "verifyEmailOtp", installed
// when the embedded backend opens. A verified address signs in as its account, whose user record
// and account document the module creates on the first sign-in.

#include <memory>

namespace trevix {

class Clock;
class EmbeddedBackendServer;
class SignInCodeDelivery;

inline constexpr const char* kAccountsRoot = "ostrel/v2/accounts/";

void installEmailSignInFunctions(EmbeddedBackendServer& server, Clock& clock,
                                 std::shared_ptr<SignInCodeDelivery> delivery,
                                 bool developmentMode);

}  // namespace trevix
