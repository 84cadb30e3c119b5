#pragma once

#include <functional>
#include <vector>

namespace trevix {

class FunctionRegistry;

// A callable family: installs its handlers and triggers when a backend opens.
using FunctionModule = std::function<void(FunctionRegistry&)>;

// The families every backend installs (functions/function_modules.cpp).
std::vector<FunctionModule> defaultFunctionModules();

}  // namespace trevix
