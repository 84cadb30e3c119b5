#pragma once

// A value that the user may change before the backend has confirmed the change: the confirmed
// value with every pending prediction applied on top, in the order the predictions were made.
//
// Lifetime: the manager's state is shared with the commits in flight, so the manager may be
// disposed or destroyed while they run; they then complete or fail for their callers without
// touching it, and no listener is called again. Destroying the manager disposes it. Everything
// runs on the owner's loop.

#include "base/error.h"

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace trevix {

namespace internal {
// A state error "PredictedValueManager has been disposed.".
Error predictedValueDisposedError();

template <typename Task>
struct CommitResult;
template <typename R>
struct CommitResult<QCoro::Task<R>> {
  using type = R;
};
}  // namespace internal

// What a successful commit does to its prediction. Without `afterCommit` the prediction keeps its
// first apply; without `isConfirmed` it is folded into the confirmed value when its commit
// succeeds, else it stays on top until the confirmed value passes the test.
template <typename T, typename R>
struct PredictionOptions {
  std::function<T(const T& value, const R& result)> afterCommit{};
  std::function<bool(const T& value, const R& result)> isConfirmed{};
};
template <typename T>
struct PredictionOptions<T, void> {
  std::function<T(const T& value)> afterCommit{};
  std::function<bool(const T& value)> isConfirmed{};
};

template <typename T>
class PredictedValueManager {
 public:
  // Listeners are held by identity: adding the same handle twice keeps it once.
  using Listener = std::shared_ptr<const std::function<void()>>;
  using Apply = std::function<T(const T&)>;

  explicit PredictedValueManager(T initial)
      : m_state(std::make_shared<State>(State{std::move(initial)})) {}
  ~PredictedValueManager() { dispose(); }
  PredictedValueManager(const PredictedValueManager&) = delete;
  PredictedValueManager& operator=(const PredictedValueManager&) = delete;

  // Folded afresh on every read; also after dispose (then the last confirmed value).
  T value() const {
    T running = m_state->confirmed;
    for (const auto& prediction : m_state->pending) running = prediction->apply(running);
    return running;
  }

  // The source's truth alone, without the pending predictions.
  const T& confirmedValue() const { return m_state->confirmed; }

  // Shows `apply` at once (listeners are notified before this returns), runs `commit` and
  // settles the prediction by its outcome. The task yields the commit's result or fails with its
  // error; on a disposed manager it fails without calling `commit`.
  template <typename Commit,
            typename R = typename internal::CommitResult<std::invoke_result_t<Commit&>>::type>
  QCoro::Task<R> predict(Commit commit, Apply apply, PredictionOptions<T, R> options = {});

  // Takes `value` as the source's truth; predictions whose test it passes are done.
  void reconcile(T value) {
    assertActive();
    State& state = *m_state;
    state.confirmed = std::move(value);
    std::erase_if(state.pending, [&state](const std::shared_ptr<Pending>& prediction) {
      return prediction->confirmation && prediction->confirmation(state.confirmed);
    });
    notifyListeners(m_state);
  }

  // Drops every prediction for which `test` (the value before it, the value with it) holds; later
  // predictions are tested on a value without the dropped ones.
  void discardPredictionsWhere(const std::function<bool(const T& before, const T& after)>& test) {
    assertActive();
    State& state = *m_state;
    T running = state.confirmed;
    bool dropped = false;
    // A copy: the test may run user code, and the list is only replaced once all were seen.
    std::vector<std::shared_ptr<Pending>> kept;
    for (const auto& prediction : state.pending) {
      T after = prediction->apply(running);
      if (test(running, after)) {
        dropped = true;
      } else {
        running = std::move(after);
        kept.push_back(prediction);
      }
    }
    state.pending = std::move(kept);
    if (dropped) notifyListeners(m_state);
  }

  Listener addListener(std::function<void()> callback) {
    auto listener = std::make_shared<const std::function<void()>>(std::move(callback));
    addListener(listener);
    return listener;
  }
  void addListener(const Listener& listener) {
    assertActive();
    auto& listeners = m_state->listeners;
    if (std::find(listeners.begin(), listeners.end(), listener) == listeners.end()) {
      listeners.push_back(listener);
    }
  }
  // Allowed after dispose.
  void removeListener(const Listener& listener) { std::erase(m_state->listeners, listener); }

  // Idempotent: drops every prediction and listener.
  void dispose() {
    State& state = *m_state;
    if (state.disposed) return;
    state.disposed = true;
    state.pending.clear();
    state.listeners.clear();
  }
  bool isDisposed() const { return m_state->disposed; }
  std::size_t pendingCount() const { return m_state->pending.size(); }

 private:
  struct Pending {
    Apply apply;
    std::function<bool(const T&)> confirmation{};  // set once the commit succeeded
  };
  struct State {
    T confirmed;
    bool disposed = false;
    std::vector<std::shared_ptr<Pending>> pending{};
    std::vector<Listener> listeners{};
  };

  void assertActive() const {
    if (m_state->disposed) throw internal::predictedValueDisposedError();
  }

  // A snapshot in registration order: a listener removed meanwhile is still called, one added is
  // not. A listener's exception ends the round and reaches the caller.
  static void notifyListeners(const std::shared_ptr<State>& state) {
    if (state->disposed) return;
    const std::vector<Listener> round = state->listeners;
    for (const auto& listener : round) (*listener)();
  }

  static bool contains(const State& state, const std::shared_ptr<Pending>& prediction) {
    return std::find(state.pending.begin(), state.pending.end(), prediction) != state.pending.end();
  }

  // A failed commit (or a failing step of its settling) takes its prediction back.
  static void withdraw(const std::shared_ptr<State>& state,
                       const std::shared_ptr<Pending>& prediction) {
    if (state->disposed) return;
    const bool wasPending = contains(*state, prediction);
    std::erase(state->pending, prediction);
    if (wasPending) notifyListeners(state);
  }

  std::shared_ptr<State> m_state;
};

template <typename T>
template <typename Commit, typename R>
QCoro::Task<R> PredictedValueManager<T>::predict(Commit commit, Apply apply,
                                                 PredictionOptions<T, R> options) {
  // Copied into the frame before the first suspension: the manager may be gone afterwards.
  const std::shared_ptr<State> state = m_state;
  if (state->disposed) throw internal::predictedValueDisposedError();
  const auto prediction = std::make_shared<Pending>(Pending{std::move(apply), {}});
  state->pending.push_back(prediction);
  notifyListeners(state);

  using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;
  std::optional<Stored> result;
  try {
    auto task = commit();
    if constexpr (std::is_void_v<R>) {
      co_await std::move(task);
      result.emplace(true);
    } else {
      result.emplace(co_await std::move(task));
    }
  } catch (...) {
    withdraw(state, prediction);
    throw;
  }

  try {
    if (!state->disposed && contains(*state, prediction)) {
      // The result is bound into the new functions, so later folds see it.
      if (options.afterCommit) {
        if constexpr (std::is_void_v<R>) {
          prediction->apply = options.afterCommit;
        } else {
          prediction->apply = [afterCommit = options.afterCommit, r = *result](const T& value) {
            return afterCommit(value, r);
          };
        }
      }
      if (!options.isConfirmed) {
        state->confirmed = prediction->apply(state->confirmed);
        std::erase(state->pending, prediction);
      } else {
        if constexpr (std::is_void_v<R>) {
          prediction->confirmation = options.isConfirmed;
        } else {
          prediction->confirmation = [isConfirmed = options.isConfirmed, r = *result](
                                         const T& value) { return isConfirmed(value, r); };
        }
        if (prediction->confirmation(state->confirmed)) std::erase(state->pending, prediction);
      }
      notifyListeners(state);
    }
  } catch (...) {
    withdraw(state, prediction);
    throw;
  }
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace trevix
