#include "shell/startup/startup_provider.h"

#include "base/async/launch.h"
#include "base/log.h"
#include "shell/startup/setup_dependencies.h"
#include "shell/startup/shell_engine.h"

#include <exception>
#include <utility>

namespace trevix {

StartupProvider::StartupProvider(std::shared_ptr<ShellEngine> engine, Sequence sequence)
    : m_engine(std::move(engine)), m_sequence(std::move(sequence)) {
  if (!m_sequence) m_sequence = &setupDependencies;
}

std::shared_ptr<StartupProvider> StartupProvider::create(std::shared_ptr<ShellEngine> engine,
                                                         Sequence sequence) {
  return std::shared_ptr<StartupProvider>(
      new StartupProvider(std::move(engine), std::move(sequence)));
}

void StartupProvider::setPhase(StartupPhase phase) {
  m_phase = phase;
  notifyListeners();
}

QCoro::Task<void> StartupProvider::start() {
  if (m_running || m_phase == StartupPhase::ready) co_return;
  const auto guard = weakGuard(this);
  m_running = true;
  m_failureView.reset();
  setPhase(StartupPhase::starting);
  const std::shared_ptr<ShellEngine> engine = m_engine;
  Sequence sequence = m_sequence;
  std::exception_ptr failure;
  try {
    co_await sequence(engine);
  } catch (...) {
    failure = std::current_exception();
  }
  auto self = guard.lock();
  if (!self) co_return;
  self->m_running = false;
  if (!failure) {
    self->setPhase(StartupPhase::ready);
    co_return;
  }
  if (const auto& log = engine->log()) log->couldNot("start", failure);
  self->m_failureView = engine->failurePresentation().startupFailureView(failure);
  self->setPhase(StartupPhase::failed);
}

QCoro::Task<void> StartupProvider::retry() {
  if (m_phase != StartupPhase::failed) co_return;
  co_await start();
}

}  // namespace trevix
