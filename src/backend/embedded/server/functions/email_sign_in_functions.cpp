/*
 * Builds the module that puts both e-mail sign-in callables into a registry. Running the module
 * creates one service from the registry's environment; both handlers share it and pass their
 * context and request straight through to it.
 */
#include "backend/embedded/server/functions/email_sign_in_functions.h"

#include "backend/embedded/server/embedded_functions_server.h"
#include "backend/embedded/server/functions/email_sign_in_service.h"

#include <memory>
#include <utility>

namespace trevix {

FunctionModule emailSignInFunctions() {
  return [](FunctionRegistry& registry) {
    const FunctionEnvironment& environment = registry.environment();
    // Each handler holds a copy of this pointer, so the service lives as long as either handler.
    auto service = std::make_shared<const EmailSignInService>(environment.signInCodeDelivery,
                                                              environment.developmentMode);
    registry.addCallable<contract::RequestEmailOtp>(
        [service](ServerContext& context, contract::RequestEmailOtp::Request request) {
          return service->request(context, request);
        });
    registry.addCallable<contract::VerifyEmailOtp>(
        [service](ServerContext& context, contract::VerifyEmailOtp::Request request) {
          return service->verify(context, request);
        });
  };
}

}  // namespace trevix
