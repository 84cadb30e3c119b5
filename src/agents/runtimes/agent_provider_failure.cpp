/*
 * Classifies a provider failure by searching its error text for known phrases, one list for
 * used-up allowance and one for lost sign-in. The exception overloads first turn the error into
 * text with agentErrorText and then take the same path.
 */
#include "agents/runtimes/agent_provider_failure.h"

#include "agents/runtimes/agent_exceptions.h"
#include "base/text.h"

#include <array>
#include <string>

namespace trevix {

namespace {

// Entries must be written in lower case, because the text is lowered before the search:
// "UsageLimitExceeded" matches "usagelimitexceeded". Underscores and spaces are compared
// literally, so both spellings are listed.
constexpr std::array<std::string_view, 10> kAllowanceExhausted = {
    "usage_limit_reached",   "usagelimitexceeded",        "insufficient_quota",
    "usage limit reached",   "usage limit exceeded",      "you've hit your usage limit",
    "you've hit your limit", "credit balance is too low", "weekly usage limit",
    "out of extra usage"};

constexpr std::array<std::string_view, 6> kAuthenticationLost = {
    "authentication_failed", "oauth session expired", "token_refresh_failed",
    "refresh_token_expired", "refresh_token_reused",  "refresh_token_invalidated"};

template <std::size_t N>
bool containsAny(std::string_view text, const std::array<std::string_view, N>& needles) {
  // Lowered once, ahead of the loop; empty text matches no needle.
  const std::string lowered = text::toLower(text);
  for (const auto needle : needles) {
    if (lowered.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool AgentProviderFailure::allowanceExhausted(std::string_view text) {
  return containsAny(text, kAllowanceExhausted);
}
bool AgentProviderFailure::allowanceExhausted(const std::exception_ptr& error) {
  return allowanceExhausted(agentErrorText(error));
}
bool AgentProviderFailure::authenticationLost(std::string_view text) {
  return containsAny(text, kAuthenticationLost);
}
bool AgentProviderFailure::authenticationLost(const std::exception_ptr& error) {
  return authenticationLost(agentErrorText(error));
}

}  // namespace trevix
