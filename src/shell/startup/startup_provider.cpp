/*
 * Drives one window through starting, ready and failed: start() awaits the sequence, then calls
 * the mount, and tells listeners of each phase. m_started remembers a completed sequence, so a
 * retry after a failed mount repeats the mount alone.
 */
#include "shell/startup/startup_provider.h"

#include "base/async/launch.h"
#include "base/log.h"
#include "shell/startup/setup_dependencies.h"
#include "shell/startup/shell_engine.h"

#include <exception>
#include <utility>

namespace trevix {

StartupProvider::StartupProvider(std::shared_ptr<ShellEngine> engine, Sequence sequence,
                                 Mount mount)
    : m_engine(std::move(engine)), m_sequence(std::move(sequence)), m_mount(std::move(mount)) {
  if (!m_sequence) m_sequence = &setupDependencies;
}

std::shared_ptr<StartupProvider> StartupProvider::create(std::shared_ptr<ShellEngine> engine,
                                                         Sequence sequence, Mount mount) {
  return std::shared_ptr<StartupProvider>(
      new StartupProvider(std::move(engine), std::move(sequence), std::move(mount)));
}

void StartupProvider::setPhase(StartupPhase phase) {
  m_phase = phase;
  notifyListeners();
}

QCoro::Task<void> StartupProvider::start() {
  if (m_running || m_phase == StartupPhase::ready) co_return;
  const auto guard = weakGuard(this);
  m_running = true;
  // Cleared before the phase changes, so listeners told of starting find no old failure view.
  m_failureView.reset();
  setPhase(StartupPhase::starting);
  // Engine and sequence are copied into the coroutine, because the provider may be destroyed while
  // the sequence is suspended.
  const std::shared_ptr<ShellEngine> engine = m_engine;
  Sequence sequence = m_sequence;
  // Policy: stop at the first failure; the start-up is not run again once it completed.
  std::exception_ptr failure;
  if (!m_started) {
    try {
      co_await sequence(engine);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // From here members are reached through self, which also keeps the provider alive while the
  // mount and the listeners run.
  auto self = guard.lock();
  if (!self) co_return;
  if (!failure) {
    self->m_started = true;
    try {
      if (self->m_mount) self->m_mount();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // Reset before the listeners hear of the outcome; otherwise a retry() made from one of them
  // would return at once.
  self->m_running = false;
  if (!failure) {
    self->setPhase(StartupPhase::ready);
    co_return;
  }
  if (const auto& log = engine->log()) {
    log->couldNot(self->m_started ? "show the window" : "start", failure);
  }
  self->m_failureView = engine->failurePresentation().errorView();
  self->setPhase(StartupPhase::failed);
}

QCoro::Task<void> StartupProvider::retry() {
  if (m_phase != StartupPhase::failed) co_return;
  co_await start();
}

}  // namespace trevix
