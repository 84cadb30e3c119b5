#pragma once

// A single-listener stream whose source is opened by a task once it is listened to: the task
// may first resolve what the source needs, or end the stream with nothing. Private to the
// workspace gateway.
//
// Lifetime: the stream's state lives while its listener does and is released after the source
// ends, the task fails or ends the stream, or the listener cancels (after the current event, so
// no controller goes away inside its own delivery). The task holds the state weakly; a source
// opened after the listener left is cancelled as soon as it is opened.

#include "base/async/launch.h"
#include "base/async/post.h"
#include "base/async/stream.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace trevix::internal {

template <typename T>
using DeferredSource = std::function<QCoro::Task<std::optional<Stream<T>>>()>;

template <typename T>
struct DeferredStreamState {
  StreamController<T> controller{StreamKind::SingleListener};
  StreamSubscription source;
  bool finished = false;

  // Ends the stream and lets the state go once the current event is delivered.
  static void finish(const std::shared_ptr<DeferredStreamState>& self, bool closeStream) {
    if (self->finished) return;
    self->finished = true;
    self->source.cancel();
    if (closeStream) self->controller.close();
    self->controller.setOnListen({});
    self->controller.setOnCancel({});
    post([keep = self] {});
  }
};

template <typename T>
QCoro::Task<void> openDeferredSource(std::weak_ptr<DeferredStreamState<T>> weak,
                                     DeferredSource<T> open) {
  std::optional<Stream<T>> source;
  std::exception_ptr failure;
  try {
    source = co_await open();
  } catch (...) {
    failure = std::current_exception();
  }
  auto self = weak.lock();
  if (!self || self->finished) {
    // Opened after the listener left: listened to and cancelled at once, since a source holds
    // itself (and what it opened) until it is listened to and let go.
    if (source) source->listen([](const T&) {}).cancel();
    co_return;
  }
  if (failure) self->controller.addError(failure);
  if (failure || !source) {
    DeferredStreamState<T>::finish(self, true);
    co_return;
  }
  self->source = source->listen(
      [weak](const T& value) {
        if (auto state = weak.lock(); state && !state->finished) state->controller.add(value);
      },
      [weak](std::exception_ptr error) {
        if (auto state = weak.lock(); state && !state->finished) {
          state->controller.addError(std::move(error));
        }
      },
      [weak] {
        if (auto state = weak.lock()) DeferredStreamState<T>::finish(state, true);
      });
}

template <typename T>
Stream<T> deferredStream(DeferredSource<T> open) {
  auto state = std::make_shared<DeferredStreamState<T>>();
  const std::weak_ptr<DeferredStreamState<T>> weak = state;
  state->controller.setOnListen([state, weak, open = std::move(open)] {
    auto work = openDeferredSource<T>(weak, open);
    launch(std::move(work), [weak](std::exception_ptr error) {
      if (auto self = weak.lock(); self && !self->finished) {
        self->controller.addError(std::move(error));
        DeferredStreamState<T>::finish(self, true);
      }
    });
  });
  state->controller.setOnCancel([weak] {
    if (auto self = weak.lock()) DeferredStreamState<T>::finish(self, false);
  });
  return state->controller.stream();
}

}  // namespace trevix::internal
