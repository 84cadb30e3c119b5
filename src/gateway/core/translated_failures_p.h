#pragma once

// Work and streams whose failures are raised as another error (a gateway's own exception).
// Private to the gateways; runs on the caller's loop.

#include "base/async/launch.h"
#include "base/async/stream.h"
#include "gateway/core/stream_relay_p.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

namespace trevix::internal {

using FailureTranslation = std::function<std::exception_ptr(const std::exception_ptr&)>;

// Runs `action` (a callable returning a QCoro::Task) and raises its failure as the translation.
// OwnerDisposed passes unchanged: it is how work of a disposed owner ends quietly.
template <typename Action>
auto translatedTask(Action action, FailureTranslation translate)
    -> QCoro::Task<typename std::invoke_result_t<Action&>::value_type> {
  using T = typename std::invoke_result_t<Action&>::value_type;
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await action();
      co_return;
    } else {
      co_return co_await action();
    }
  } catch (const OwnerDisposed&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  std::rethrow_exception(translate(failure));
}

// A single-listener stream of the source's values and end, with each error translated.
template <typename T>
Stream<T> translatedStream(Stream<T> source, FailureTranslation translate) {
  StreamRelayHandlers<T, T> handlers;
  handlers.open = [source = std::move(source)] { return source; };
  handlers.data = [](const T& value, StreamController<T>& out) { out.add(value); };
  handlers.error = [translate = std::move(translate)](std::exception_ptr error,
                                                      StreamController<T>& out) {
    out.addError(translate(error));
  };
  return relayStream<T, T>(std::move(handlers));
}

}  // namespace trevix::internal
