#pragma once

#include <exception>
#include <string_view>

namespace trevix {

// Reads a provider's failure text (lower-cased, plain substring search).
class AgentProviderFailure {
 public:
  // The provider account ran out of allowance.
  static bool allowanceExhausted(std::string_view text);
  static bool allowanceExhausted(const std::exception_ptr& error);
  // The provider account's sign-in is no longer valid.
  static bool authenticationLost(std::string_view text);
  static bool authenticationLost(const std::exception_ptr& error);
};

}  // namespace trevix
