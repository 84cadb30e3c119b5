#pragma once

// App check where the platform has no attestation (Linux): activating does nothing and calls go
// without a token.

#include "backend/api/app_check.h"

namespace trevix {

class InactiveAppCheck final : public AppCheck {
 public:
  QCoro::Task<void> activate() override;
  QCoro::Task<std::optional<std::string>> token() override;
};

}  // namespace trevix
