#pragma once

// The calling convention of the backend's callables as the foundation gateway speaks it: the
// translation of failures into RivuFoundationException, the map rule for answers, and the check
// of idempotency keys. Stateless; the protected tasks and streams run on their caller's loop.

#include "base/async/launch.h"
#include "base/async/stream.h"
#include "base/value.h"
#include "gateway/core/translated_failures_p.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace trevix {

class RivuFoundationCallables {
 public:
  static constexpr std::size_t kMinimumIdempotencyKeyLength = 16;
  static constexpr std::string_view kInvalidResponseMessage =
      "The backend returned an invalid response.";
  static constexpr std::string_view kInvalidKeyMessage = "The idempotency key is invalid.";

  // A RivuFoundationException under `operation`: one is returned as it is; a callable failure
  // keeps its status (read as "active-ticket-deletion" for that refusal of "archive-ticket") and
  // message; another backend client failure its status and message; anything else is "unknown".
  // The translated error is the cause.
  static std::exception_ptr exceptionFor(const std::exception_ptr& error, std::string operation);

  // The answer when it is a map; else data-loss "The backend returned an invalid response.".
  static Value functionResultMap(std::string_view operation, const Value& data);

  // The trimmed key when it is a document identity of 16 to 160 characters of [A-Za-z0-9._:-].
  // A key that is no document identity fails with its rule under "validate-idempotencyKey"; a
  // short key or another character with "The idempotency key is invalid." under `operation`.
  static std::string checkedIdempotencyKey(std::string_view key, std::string_view operation);
  // checkedIdempotencyKey under "validate-idempotency-key".
  static std::string requiredIdempotencyKey(std::string_view key);

  // data-loss under `operation` with the operation's own sentence, for incomplete answers.
  static std::exception_ptr incompleteResult(std::string operation, std::string message);

  // Runs `action` (a callable returning a QCoro::Task) and raises its failure as exceptionFor
  // under `operation`. OwnerDisposed passes unchanged.
  template <typename Action>
  static auto protectFuture(std::string operation, Action action)
      -> QCoro::Task<typename std::invoke_result_t<Action&>::value_type>;

  // Values and the end pass; every error is replaced by exceptionFor under `operation`.
  template <typename T>
  static Stream<T> protectStream(Stream<T> source, std::string operation);
};

template <typename Action>
auto RivuFoundationCallables::protectFuture(std::string operation, Action action)
    -> QCoro::Task<typename std::invoke_result_t<Action&>::value_type> {
  return internal::translatedTask(std::move(action),
                                  [operation = std::move(operation)](const std::exception_ptr& e) {
                                    return exceptionFor(e, operation);
                                  });
}

template <typename T>
Stream<T> RivuFoundationCallables::protectStream(Stream<T> source, std::string operation) {
  return internal::translatedStream<T>(
      std::move(source), [operation = std::move(operation)](const std::exception_ptr& e) {
        return exceptionFor(e, operation);
      });
}

}  // namespace trevix
