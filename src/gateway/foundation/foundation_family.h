#pragma once

// What every family of the foundation gateway shares: the engine's backend, clock and read
// telemetry, the signed-in account, the callable boundary and the checks of the texts it sends.
//
// Lifetime: each family is a member of the foundation gateway and lives as long as it. The
// operations copy the services they use before their first suspension, so a call in flight
// finishes after the gateway is dropped. The clock must outlive the gateway. Runs on the
// engine's event loop.

#include "backend/api/backend_value.h"
#include "backend/contract/callable.h"
#include "base/value.h"
#include "gateway/core/call_callable.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "gateway/core/translated_failures_p.h"

#include <qcoro/qcorotask.h>

#include <array>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace trevix {

class Backend;
class CallableFunctions;
class Clock;
class DocumentStore;
class RivuReadTelemetry;

class RivuFoundationFamily {
 public:
  static constexpr std::array<std::string_view, 22> kTimestampKeys = {
      "createdAt",        "updatedAt",  "acceptedAt",   "queuedAt",         "activeAt",
      "reviewAt",         "reviewedAt", "completedAt",  "erroredAt",        "controlRequestedAt",
      "pausedAt",         "resumedAt",  "cancelledAt",  "pinnedAt",         "lastOpenedAt",
      "recentActivityAt", "decidedAt",  "authorizedAt", "candidateReadyAt", "mergeAuthorizedAt",
      "mergeQueuedAt",    "archivedAt"};

  // The signed-in uid, trimmed; "unauthenticated" under "resolve-current-account" otherwise.
  std::string currentAccountId() const;

  // The document as a map, with the text twin of each stored timestamp filled in when it is
  // missing or empty.
  static Value normalizeTimestamps(const DocumentData& data);
  static std::string requiredFoundationDisplayName(std::string_view text, std::string_view field,
                                                   std::size_t maximum = 120);
  static std::string requiredTicketPrefix(std::string_view text);
  static std::string requiredRepositoryRelativePath(std::string_view text);
  // Throws the RivuFoundationException of `operation`.
  [[noreturn]] static void fail(std::string code, std::string operation, std::string message,
                                std::exception_ptr cause = nullptr);

  // The answer decoded by `decode`; any failure there is data-loss with `message`, the failure
  // as its cause. A RivuFoundationException of the decoder passes unchanged.
  template <typename Decode>
  static auto decodedAnswer(const std::string& operation, const char* message, Decode decode);

 protected:
  RivuFoundationFamily(std::shared_ptr<Backend> backend, Clock& clock,
                       std::shared_ptr<RivuReadTelemetry> telemetry);

  std::shared_ptr<DocumentStore> documents() const;
  std::shared_ptr<CallableFunctions> functions() const;
  // A backend refusal as RivuFoundationException under `operation` (as exceptionFor); an answer
  // that breaks the contract is "data-loss" with the invalid-response sentence.
  static internal::FailureTranslation foundationFailures(std::string operation);
  // Calls the contract's callable C inside the failure boundary of `operation`.
  template <contract::Callable C>
  QCoro::Task<typename C::Answer> callContract(typename C::Request request,
                                               std::string operation) const {
    return callCallable<C>(functions(), std::move(request),
                           foundationFailures(std::move(operation)));
  }

  std::shared_ptr<Backend> m_backend;
  Clock& m_clock;
  std::shared_ptr<RivuReadTelemetry> m_telemetry;
};

template <typename Decode>
auto RivuFoundationFamily::decodedAnswer(const std::string& operation, const char* message,
                                         Decode decode) {
  try {
    return decode();
  } catch (const RivuFoundationException&) {
    throw;
  } catch (...) {
    throw RivuFoundationException("data-loss", operation, message, std::current_exception());
  }
}

}  // namespace trevix
