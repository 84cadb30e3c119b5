#include "backend/embedded/server/functions/email_sign_in_functions.h"

#include "backend/embedded/server/embedded_functions_server.h"
#include "backend/embedded/server/functions/email_sign_in_service.h"

#include <memory>
#include <utility>

namespace trevix {

namespace {

// A plain coroutine (not a capturing lambda) so that what it uses lives in its own frame.
QCoro::Task<Value> answerOf(std::shared_ptr<const EmailSignInService> service,
                            Value (EmailSignInService::*operation)(ServerContext&, const Value&)
                                const,
                            ServerContext& context, Value payload) {
  co_return ((*service).*operation)(context, payload);
}

}  // namespace

FunctionModule emailSignInFunctions() {
  return [](FunctionRegistry& registry) {
    const FunctionEnvironment& environment = registry.environment();
    auto service = std::make_shared<const EmailSignInService>(environment.signInCodeDelivery,
                                                              environment.developmentMode);
    registry.addCallable("requestEmailOtp", [service](ServerContext& context, Value data) {
      return answerOf(service, &EmailSignInService::request, context, std::move(data));
    });
    registry.addCallable("verifyEmailOtp", [service](ServerContext& context, Value data) {
      return answerOf(service, &EmailSignInService::verify, context, std::move(data));
    });
  };
}

}  // namespace trevix
