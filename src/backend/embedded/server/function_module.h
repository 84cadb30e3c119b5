#pragma once

#include <functional>
#include <memory>
#include <vector>

namespace trevix {

class CodeHostClient;
class FunctionRegistry;
class SignInCodeDelivery;

// What a backend was opened with that its callable families may need.
struct FunctionEnvironment {
  // Opened explicitly for development (tests): answers may carry what only the user should see,
  // such as a sign-in code.
  bool developmentMode = false;
  // Where sign-in codes go; the backend always sets one before it installs its families.
  std::shared_ptr<SignInCodeDelivery> signInCodeDelivery;
  // The code host this backend merges pull requests and mints repository tokens through; none
  // when the backend was opened without one (those calls then fail "failed-precondition").
  std::shared_ptr<CodeHostClient> codeHost = nullptr;
};

// A callable family: installs its handlers and triggers when a backend opens.
using FunctionModule = std::function<void(FunctionRegistry&)>;

// The families every backend installs (functions/function_modules.cpp).
std::vector<FunctionModule> defaultFunctionModules();

}  // namespace trevix
