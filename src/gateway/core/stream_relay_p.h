#pragma once

// A single-listener stream that listens to a source opened when it gets its listener, and
// passes what the source delivers through the given handlers. Private to the gateways.
//
// Lifetime: the relay lives while its listener does: it is released after the source ends or
// the listener cancels (after the current event, so no controller goes away inside its own
// delivery). A relay that is never listened to stays allocated, held by its hook.

#include "base/async/post.h"
#include "base/async/stream.h"

#include <exception>
#include <functional>
#include <memory>
#include <utility>

namespace trevix::internal {

template <typename In, typename Out>
struct StreamRelayHandlers {
  // Opens the source; called once, when the result is listened to.
  std::function<Stream<In>()> open;
  std::function<void(const In&, StreamController<Out>&)> data;
  // Absent: the error is passed on unchanged.
  std::function<void(std::exception_ptr, StreamController<Out>&)> error;
  // Called once, when the source ends (before the result closes) or the listener cancels
  // (before the source is cancelled).
  std::function<void()> ended;
};

template <typename In, typename Out>
Stream<Out> relayStream(StreamRelayHandlers<In, Out> handlers) {
  struct Relay {
    StreamController<Out> controller{StreamKind::SingleListener};
    StreamRelayHandlers<In, Out> handlers;
    StreamSubscription subscription;
    bool ended = false;

    void end() {
      if (ended) return;
      ended = true;
      if (handlers.ended) handlers.ended();
    }
  };
  auto relay = std::make_shared<Relay>();
  relay->handlers = std::move(handlers);
  const std::weak_ptr<Relay> weak = relay;
  const auto release = [](const std::shared_ptr<Relay>& self) {
    self->controller.setOnListen({});
    self->controller.setOnCancel({});
    post([keep = self] {});
  };
  relay->controller.setOnListen([relay, weak, release] {
    Stream<In> source = relay->handlers.open();
    relay->subscription = source.listen(
        [weak](const In& value) {
          auto self = weak.lock();
          if (self && !self->controller.isClosed()) self->handlers.data(value, self->controller);
        },
        [weak](std::exception_ptr error) {
          auto self = weak.lock();
          if (!self || self->controller.isClosed()) return;
          if (self->handlers.error) {
            self->handlers.error(std::move(error), self->controller);
          } else {
            self->controller.addError(std::move(error));
          }
        },
        [weak, release] {
          auto self = weak.lock();
          if (!self) return;
          self->end();
          self->controller.close();
          release(self);
        });
  });
  relay->controller.setOnCancel([weak, release] {
    auto self = weak.lock();
    if (!self) return;
    self->end();
    self->subscription.cancel();
    release(self);
  });
  return relay->controller.stream();
}

}  // namespace trevix::internal
