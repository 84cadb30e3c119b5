/*
 * Both coroutines run to their end without suspending, so awaiting them needs no event loop turn.
 */
#include "backend/embedded/client/inactive_app_check.h"

namespace trevix {

QCoro::Task<void> InactiveAppCheck::activate() {
  co_return;
}

QCoro::Task<std::optional<std::string>> InactiveAppCheck::token() {
  co_return std::nullopt;
}

}  // namespace trevix
