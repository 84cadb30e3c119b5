#pragma once

#include "base/error.h"

#include <optional>
#include <string>
#include <string_view>

namespace trevix {

// Why a project's source cannot be used on this host, in a form that survives being stored as
// text: runs and messages keep toString(), and needsFolderSelection() reads it back.
class RivuSourceReadinessException : public Error {
 public:
  static constexpr std::string_view kConfigurationMissing = "source_configuration_missing";
  static constexpr std::string_view kHostPathUnavailable = "source_host_path_unavailable";
  static constexpr std::string_view kManagedCheckoutUnavailable =
      "source_managed_checkout_unavailable";

  RivuSourceReadinessException(std::string_view code, std::string message);

  // "[<code>] <message>"
  std::string toString() const;

  // The stored text names one of the two failures that only a new folder choice mends.
  static bool needsFolderSelection(const std::optional<std::string>& failureText);
};

}  // namespace trevix
