#pragma once

// Classifies any error into the failure vocabulary and wraps errors at a gateway's boundary.
// Stateless. protect() and protectStream() run on the loop of their caller; a protected stream
// lives as its source does (see protectStream).

#include "base/async/launch.h"
#include "base/async/post.h"
#include "base/async/stream.h"
#include "gateway/core/rivu_failure.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace trevix {

class RivuFailures {
 public:
  // Lower-cased with "_" read as "-", looked up in the table of backend and local codes; else the
  // first value whose name matches in any case; else unknown. The code is not trimmed.
  static RivuFailure fromCode(std::string_view code);

  // The gateway, host, platform and sign-in exceptions give their code's failure; an unavailable
  // plan proposal notFound; a thrown RivuFailure itself; a backend client error its status code's
  // failure; a time-out timedOut; anything else unknown.
  static RivuFailure classify(const std::exception_ptr& error);

  // The error as a RivuFoundationException under `operation`: one is returned as it is (the same
  // object, with its own label); a backend client error keeps its status code, a time-out becomes
  // "deadline-exceeded", anything else "unknown", with the error's text as the message and the
  // error as the cause.
  static std::exception_ptr atBoundary(const std::exception_ptr& error, std::string operation);

  // The text form of an error: the gateway exceptions' own forms, else the code and message chain.
  static std::string describe(const std::exception_ptr& error);

  // Runs `action` (a callable returning a QCoro::Task) and raises its failure again as the
  // atBoundary wrapping under `operation`; the original stays as the cause. OwnerDisposed passes
  // unchanged: it is how work of a disposed owner ends quietly, not a failure.
  template <typename Action>
  static auto protect(std::string operation, Action action)
      -> QCoro::Task<typename std::invoke_result_t<Action&>::value_type>;

  // Values and the end pass through; every error event is replaced by its atBoundary wrapping.
  // The result is a stream of `kind` that listens to `source` while it has a listener (a
  // broadcast result listens anew after losing all its listeners, so its source must allow
  // that). It stays allocated until the source ends or, for a single-listener result, its
  // listener cancels; a result that is never listened to stays allocated.
  template <typename T>
  static Stream<T> protectStream(Stream<T> source, std::string operation,
                                 StreamKind kind = StreamKind::SingleListener);
};

template <typename Action>
auto RivuFailures::protect(std::string operation, Action action)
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
  std::rethrow_exception(atBoundary(failure, std::move(operation)));
}

namespace internal {

template <typename T>
struct ProtectedStreamRelay {
  ProtectedStreamRelay(Stream<T> source, std::string operation, StreamKind kind)
      : controller(kind), source(std::move(source)), operation(std::move(operation)) {}

  StreamController<T> controller;
  Stream<T> source;
  std::string operation;
  StreamSubscription subscription;
};

// Drops the hooks that keep the relay alive, after the current event: the relay's controller
// must not be destroyed from inside its own delivery or hook.
template <typename T>
void releaseRelay(const std::shared_ptr<ProtectedStreamRelay<T>>& relay) {
  relay->controller.setOnListen({});
  relay->controller.setOnCancel({});
  post([keep = relay] {});
}

}  // namespace internal

template <typename T>
Stream<T> RivuFailures::protectStream(Stream<T> source, std::string operation, StreamKind kind) {
  using Relay = internal::ProtectedStreamRelay<T>;
  auto relay = std::make_shared<Relay>(std::move(source), std::move(operation), kind);
  const std::weak_ptr<Relay> weak = relay;
  // The hook holds the relay (and so the controller) until release: a stream that may still be
  // listened to must not be closed by its controller going away.
  relay->controller.setOnListen([relay, weak] {
    relay->subscription = relay->source.listen(
        [weak](const T& value) {
          if (auto self = weak.lock(); self && !self->controller.isClosed()) {
            self->controller.add(value);
          }
        },
        [weak](std::exception_ptr error) {
          if (auto self = weak.lock(); self && !self->controller.isClosed()) {
            self->controller.addError(atBoundary(error, self->operation));
          }
        },
        [weak] {
          auto self = weak.lock();
          if (!self) return;
          self->controller.close();
          internal::releaseRelay(self);
        });
  });
  relay->controller.setOnCancel([weak, kind] {
    auto self = weak.lock();
    if (!self) return;
    self->subscription.cancel();
    if (kind == StreamKind::SingleListener) internal::releaseRelay(self);
  });
  return relay->controller.stream();
}

}  // namespace trevix
