#include "base/async/serial_queue.h"

#include "base/async/post.h"

#include <deque>

namespace trevix {

namespace internal {
struct SerialQueueState {
  std::deque<std::function<QCoro::Task<void>()>> jobs;
  bool running = false;
  std::size_t pending = 0;
};
}  // namespace internal

namespace {

// Jobs never throw: each completes its own completer. A job that finishes without suspending
// lets the loop continue without nesting, so a long queue does not grow the stack.
QCoro::Task<void> drain(std::shared_ptr<internal::SerialQueueState> state) {
  while (!state->jobs.empty()) {
    auto job = std::move(state->jobs.front());
    state->jobs.pop_front();
    co_await job();
    --state->pending;
  }
  state->running = false;
}

}  // namespace

SerialQueue::SerialQueue() : m_state(std::make_shared<internal::SerialQueueState>()) {}

SerialQueue::~SerialQueue() = default;

void SerialQueue::enqueueJob(std::function<QCoro::Task<void>()> job) {
  m_state->jobs.push_back(std::move(job));
  ++m_state->pending;
  if (m_state->running) return;
  m_state->running = true;
  post([state = m_state] { drain(state); });
}

std::size_t SerialQueue::pendingCount() const {
  return m_state->pending;
}

Future<void> SerialQueue::whenIdle() {
  return enqueue([]() -> QCoro::Task<void> { co_return; });
}

}  // namespace trevix
