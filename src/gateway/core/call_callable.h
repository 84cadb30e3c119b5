#pragma once

// The one-line call of a contract callable: the request struct in, the typed answer out.
//
//   const auto answer = co_await callCallable<contract::ClaimRunLease>(functions, request);
//
// Runs on the caller's loop; the caller keeps `functions` alive by passing it in (the task holds
// its own reference), so the call ends with the service's own failure if it goes first.

#include "backend/api/callable_functions.h"
#include "backend/contract/callable.h"
#include "backend/contract/failure_codes.h"
#include "base/field_reader.h"
#include "base/value.h"
#include "gateway/core/translated_failures_p.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <string>
#include <utility>

namespace trevix {

// Calls C under the callables' time-out and reads its answer by the contract. Fails with the
// client's CallableError as it came, or FieldReadError "data-loss" (with the field's path) when
// the answer is no map or breaks the contract. An answer type with `fromAnswer` reads every
// answer itself, one that is no map included.
template <contract::Callable C>
QCoro::Task<typename C::Answer> callCallable(std::shared_ptr<CallableFunctions> functions,
                                             typename C::Request request,
                                             CallOptions options = {}) {
  QCoro::Task<Value> calling =
      functions->call(std::string(C::kName), request.toMap(), std::move(options));
  const Value answer = co_await std::move(calling);
  if constexpr (requires { C::Answer::fromAnswer(answer); }) {
    co_return C::Answer::fromAnswer(answer);
  } else {
    if (!answer.is_object()) {
      throw FieldReadError(backend_code::kDataLoss, "expected map at answer");
    }
    co_return C::Answer::fromMap(answer);
  }
}

// As above, with every failure raised as the family's translation of it (its own exception under
// the operation's label), as the family's other calls fail.
template <contract::Callable C>
QCoro::Task<typename C::Answer> callCallable(std::shared_ptr<CallableFunctions> functions,
                                             typename C::Request request,
                                             internal::FailureTranslation translate) {
  auto calling = [functions = std::move(functions), request = std::move(request)]() mutable {
    return callCallable<C>(std::move(functions), std::move(request));
  };
  QCoro::Task<typename C::Answer> translated =
      internal::translatedTask(std::move(calling), std::move(translate));
  co_return co_await std::move(translated);
}

}  // namespace trevix
