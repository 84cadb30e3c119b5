#pragma once

// Attests the application to the backend. Where the platform offers no attestation the
// implementation does nothing and calls go without a token.
//
// Lifetime: held by Backend with the other services; the caller keeps the service alive until the
// tasks it awaits have finished; an implementation that goes first ends them with "cancelled" and
// never strands them.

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
