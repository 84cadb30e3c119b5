#pragma once

// A single-listener stream of a live source that, once listened to, also starts a preparation the
// source depends on (opening a conversation, backfilling a feed): the listener sees what the
// source already holds at once, and a failed preparation arrives as an error while the live values
// keep coming. Private to the workspace gateway.
//
// Lifetime: the stream's state lives while its listener does and is released after the source
// ends or the listener cancels (after the current event). A running preparation is not cancelled;
// it holds the state weakly and its failure is dropped once the stream has gone.

#include "base/async/launch.h"
#include "base/async/post.h"
#include "base/async/stream.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <memory>
#include <utility>

namespace trevix::internal {

using Preparation = std::function<QCoro::Task<void>()>;

// A preparation that throws before it returns its task fails the same way as one that fails later.
inline QCoro::Task<void> runPreparation(Preparation prepare) {
  QCoro::Task<void> preparing = prepare();
  co_await std::move(preparing);
}

template <typename T>
Stream<T> liveWhilePreparing(Stream<T> live, Preparation prepare) {
  struct State {
    StreamController<T> controller{StreamKind::SingleListener};
    StreamSubscription subscription;
    bool released = false;
  };
  auto state = std::make_shared<State>();
  const std::weak_ptr<State> weak = state;
  const auto release = [](const std::shared_ptr<State>& self) {
    if (self->released) return;
    self->released = true;
    self->controller.setOnListen({});
    self->controller.setOnCancel({});
    post([keep = self] {});
  };
  state->controller.setOnListen(
      [state, weak, release, live = std::move(live), prepare = std::move(prepare)] {
        state->subscription = live.listen(
            [weak](const T& value) {
              auto self = weak.lock();
              if (self && !self->controller.isClosed()) self->controller.add(value);
            },
            [weak](std::exception_ptr error) {
              auto self = weak.lock();
              if (self && !self->controller.isClosed()) self->controller.addError(std::move(error));
            },
            [weak, release] {
              auto self = weak.lock();
              if (!self) return;
              self->controller.close();
              release(self);
            });
        QCoro::Task<void> preparing = runPreparation(prepare);
        launch(std::move(preparing), [weak](std::exception_ptr error) {
          auto self = weak.lock();
          if (self && !self->released && !self->controller.isClosed()) {
            self->controller.addError(std::move(error));
          }
        });
      });
  state->controller.setOnCancel([weak, release] {
    auto self = weak.lock();
    if (!self) return;
    self->subscription.cancel();
    release(self);
  });
  return state->controller.stream();
}

}  // namespace trevix::internal
