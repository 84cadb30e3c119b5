/*
 * Writes a readiness failure as text with its code in brackets in front and recognises that prefix
 * again in stored text, so both sides must keep the same form.
 */
#include "gateway/source/rivu_source_readiness_exception.h"

namespace trevix {

RivuSourceReadinessException::RivuSourceReadinessException(std::string_view code,
                                                           std::string message)
    : Error(std::string(code), std::move(message)) {}

std::string RivuSourceReadinessException::toString() const {
  return "[" + code() + "] " + message();
}

bool RivuSourceReadinessException::needsFolderSelection(
    const std::optional<std::string>& failureText) {
  if (!failureText) return false;
  const auto startsWith = [&failureText](std::string_view code) {
    // The closing bracket makes the whole code match, not merely its beginning.
    const std::string prefix = "[" + std::string(code) + "]";
    return failureText->starts_with(prefix);
  };
  return startsWith(kConfigurationMissing) || startsWith(kHostPathUnavailable);
}

}  // namespace trevix
