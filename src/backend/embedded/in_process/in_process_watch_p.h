#pragma once

// The watch relay shared by the in-process transports. A watch starts one posted event later, and
// every update the server sends arrives one event later, only while the watch is still wanted.
// `State` holds `server`, `context` (a QObject), `watches` (transport watch id -> server watch
// id, 0 until the server has it) and `nextId`.
//
// Lifetime: posted work holds the state weakly; a watch wanted no more, or a state gone, drops
// what arrives.

#include "backend/api/backend_error.h"
#include "base/async/post.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace trevix::in_process_watch {

// `subscribe(State&, sink, fail, Update& initial)` registers the watch with the server, fills
// the initial update and returns the server's watch id. The server calls `fail` when it ends the
// watch itself (the watch is gone on its side).
template <typename Update, typename State, typename Subscribe>
std::int64_t start(const std::shared_ptr<State>& state, Subscribe subscribe,
                   std::function<void(Update)> onUpdate,
                   std::function<void(const BackendError&)> onError) {
  const std::int64_t id = state->nextId++;
  state->watches.emplace(id, 0);
  std::weak_ptr<State> weak = state;
  post(&state->context, [weak, id, subscribe = std::move(subscribe), onUpdate = std::move(onUpdate),
                         onError = std::move(onError)] {
    auto held = weak.lock();
    if (!held || !held->watches.count(id)) return;
    std::function<void(Update)> sink = [weak, id, onUpdate](Update update) {
      auto current = weak.lock();
      if (!current) return;
      post(&current->context, [weak, id, onUpdate, update = std::move(update)]() mutable {
        auto alive = weak.lock();
        if (alive && alive->watches.count(id)) onUpdate(std::move(update));
      });
    };
    std::function<void(const BackendError&)> fail = [weak, id, onError](const BackendError& error) {
      auto current = weak.lock();
      if (!current) return;
      // Ended on the server: nothing to unwatch there any more.
      if (const auto it = current->watches.find(id); it != current->watches.end()) it->second = 0;
      post(&current->context, [weak, id, onError, error] {
        auto alive = weak.lock();
        if (!alive || !alive->watches.count(id)) return;
        alive->watches.erase(id);
        onError(error);
      });
    };
    Update initial;
    try {
      held->watches[id] = subscribe(*held, std::move(sink), std::move(fail), initial);
    } catch (const BackendError& error) {
      held->watches.erase(id);
      onError(error);
      return;
    }
    onUpdate(std::move(initial));
  });
  return id;
}

template <typename State>
void stop(State& state, std::int64_t id) {
  const auto it = state.watches.find(id);
  if (it == state.watches.end()) return;
  if (it->second) state.server->unwatch(it->second);
  state.watches.erase(it);
}

}  // namespace trevix::in_process_watch
