#pragma once

// Attests the application to the backend. Where the platform offers no attestation the
// implementation does nothing and calls go without a token.

#include <qcoro/qcorotask.h>

#include <optional>
#include <string>

namespace trevix {

class AppCheck {
 public:
  virtual ~AppCheck() = default;

  virtual QCoro::Task<void> activate() = 0;

  // The current token; none when the platform has no attestation.
  virtual QCoro::Task<std::optional<std::string>> token() = 0;
};

}  // namespace trevix
