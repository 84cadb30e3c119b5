#pragma once

// What every family of the project conversation gateway shares: the engine's backend and
// registries, the signed-in account, document stream keys and references, the conversation
// error vocabulary on streams and callables, and the normalisation of stored timestamps and
// optional texts.
//
// Lifetime: held by std::shared_ptr by the gateway's front and by each of its families. Its
// coroutines copy the callable service before their first suspension and touch nothing of it
// afterwards, so a call outlives it safely. Runs on the engine's event loop.

#include "backend/api/backend_value.h"
#include "backend/api/callable_error.h"
#include "backend/api/callable_functions.h"
#include "backend/api/document_reference.h"
#include "base/async/stream.h"
#include "base/time.h"
#include "base/value.h"
#include "gateway/core/call_callable.h"
#include "gateway/core/translated_failures_p.h"

#include <qcoro/qcorotask.h>

#include <array>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace trevix {

class Backend;
struct RivuProjectConversationRegistries;

class RivuConversationCalls {
 public:
  static constexpr std::array<std::string_view, 12> kTimestampKeys = {
      "createdAt", "updatedAt", "latestMessageAt", "claimedAt",  "respondedAt", "failedAt",
      "openedAt",  "closedAt",  "authorizedAt",    "consumedAt", "revokedAt",   "mergedAt"};

  static constexpr Duration kPersistenceTimeout = std::chrono::seconds(15);

  RivuConversationCalls(std::shared_ptr<Backend> backend,
                        std::shared_ptr<RivuProjectConversationRegistries> registries);

  // The signed-in user's uid, trimmed; throws "unauthenticated" under "project-conversation",
  // "Sign in to use project chat.", when nobody (or a blank uid) is signed in.
  std::string currentAccountId() const;
  // App name, database id, uid and the document's path joined with "/".
  std::string documentStreamKey(const DocumentReference& document) const;
  static DocumentReference conversationReference(std::string_view conversationId,
                                                 std::string_view organizationId,
                                                 std::string_view projectId);
  static CollectionReference messagesReference(std::string_view conversationId,
                                               std::string_view organizationId,
                                               std::string_view projectId);

  const std::shared_ptr<Backend>& backend() const { return m_backend; }
  const std::shared_ptr<RivuProjectConversationRegistries>& registries() const {
    return m_registries;
  }

  // The default user text of a backend code.
  static std::string_view defaultMessageFor(std::string_view code);
  // A RivuFoundationException with the code and operation, the message or else the code's
  // default text, and the cause.
  static std::exception_ptr projectConversationError(std::string code, std::string operation,
                                                     std::optional<std::string> message = {},
                                                     std::exception_ptr cause = nullptr);

  // Every backend client error becomes projectConversationError of its code under `operation`;
  // data and every other error (already converted ones included) pass unchanged.
  template <typename T>
  static Stream<T> protectStream(std::string operation, Stream<T> stream);

  // Calls the contract's callable C for the signed-in account (a signed-out caller fails before
  // anything is sent) and answers its typed answer; failures as conversationFailures translates
  // them. A record's decode, after the answer, is the caller's.
  template <contract::Callable C>
  QCoro::Task<typename C::Answer> call(typename C::Request request, std::string operation) const;
  // A callable's failure becomes projectConversationError of its code, or of the details' reason
  // when that is "selected-agent-backend-unavailable" or "ticket-handoff", with its trimmed
  // message when not blank; an answer that breaks the contract (no map included) is "data-loss"
  // under the operation; anything else passes unchanged.
  static internal::FailureTranslation conversationFailures(std::string operation);
  static std::exception_ptr translateBackendError(const std::exception_ptr& error,
                                                  const std::string& operation);
  static std::exception_ptr translateCallableError(const CallableError& error,
                                                   std::exception_ptr cause, std::string operation);

  // The value trimmed; "invalid-argument" under "validate-<name>" when blank.
  static std::string requiredValue(std::string_view value, std::string_view name);
  // A copy in which each stored timestamp whose text twin ("<key>Iso8601") holds no text or an
  // empty one gets the twin as ISO-8601 UTC text; a twin with text stays as it is.
  static DocumentData normalizeTimestamps(DocumentData data);
  // The trimmed text, or absent for an absent or blank one.
  static std::optional<std::string> normalizedOptional(const std::optional<std::string>& value);

 private:
  std::shared_ptr<Backend> m_backend;
  std::shared_ptr<RivuProjectConversationRegistries> m_registries;
  std::shared_ptr<CallableFunctions> m_functions;
};

template <typename T>
Stream<T> RivuConversationCalls::protectStream(std::string operation, Stream<T> stream) {
  return internal::translatedStream<T>(
      std::move(stream), [operation = std::move(operation)](const std::exception_ptr& e) {
        return translateBackendError(e, operation);
      });
}

template <contract::Callable C>
QCoro::Task<typename C::Answer> RivuConversationCalls::call(typename C::Request request,
                                                            std::string operation) const {
  currentAccountId();
  QCoro::Task<typename C::Answer> calling =
      callCallable<C>(m_functions, std::move(request), conversationFailures(std::move(operation)));
  co_return co_await std::move(calling);
}

}  // namespace trevix
