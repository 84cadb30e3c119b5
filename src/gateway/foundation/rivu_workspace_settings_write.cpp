/*
 * Sends the account settings and repeats the call after failures that isTransient recognises. Each
 * attempt sends the same payload, and the loop ends only by returning the answer or by throwing.
 */
#include "gateway/foundation/rivu_workspace_settings_write.h"

#include "backend/api/callable_error.h"
#include "backend/api/callable_functions.h"
#include "backend/contract/workspace_settings_callables.h"
#include "base/clock.h"
#include "base/text.h"
#include "gateway/core/call_callable.h"

#include <exception>
#include <utility>

namespace trevix {

bool RivuWorkspaceSettingsWrite::isTransient(const CallableError& error) {
  const std::string& code = error.code();
  if (code == "cancelled" || code == "unavailable" || code == "deadline-exceeded" ||
      code == "aborted") {
    return true;
  }
  // The code "unknown" says too little by itself, so only a message that is exactly a cancellation
  // word makes it transient.
  if (code != "unknown") return false;
  const std::string message = text::toLower(text::trim(error.message()));
  return message == "cancelled" || message == "canceled";
}

QCoro::Task<Value> RivuWorkspaceSettingsWrite::send(std::shared_ptr<CallableFunctions> functions,
                                                    Value payload, Clock& clock) {
  for (int attempt = 1;; ++attempt) {
    // C++ forbids co_await inside a catch handler, so the handler only sets this flag and the wait
    // happens after it.
    bool retry = false;
    try {
      // The payload is copied, not moved, because a later attempt needs it again.
      QCoro::Task<contract::SetAccountWorkspaceSettings::Answer> calling =
          callCallable<contract::SetAccountWorkspaceSettings>(functions, {.settings = payload});
      co_return (co_await std::move(calling)).map;
    } catch (const CallableError& error) {
      if (attempt >= kAttempts || !isTransient(error)) throw;
      retry = true;
    }
    if (retry) co_await clock.sleep(kBackoffStep * attempt);
  }
}

}  // namespace trevix
