#pragma once

// Runs the engine's start-up, then mounts the window's root over it, and says what the window
// shows meanwhile: nothing while starting, the root view once mounted, and a minimal failure view
// (the unknown-failure text, retry, quit) when either failed, so that a failed backend, launch
// account or window scope never leaves a blank window. Retry runs again what failed: the start-up
// when it failed, else the mounting alone.
//
// Lifetime: made by create() and held by std::shared_ptr by the native host for its window; a
// start-up in flight keeps only a weak guard and ends quietly once the provider is gone. Runs
// on the engine's event loop.

#include "base/async/listenable.h"
#include "shell/startup/failure_presentation.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace trevix {

class ShellEngine;

enum class StartupPhase { starting, failed, ready };

class StartupProvider final : public Listenable,
                              public std::enable_shared_from_this<StartupProvider> {
 public:
  // The start-up to run; setupDependencies of the engine unless given.
  using Sequence = std::function<QCoro::Task<void>(std::shared_ptr<ShellEngine>)>;
  // Mounts the window's root once the engine has started; it throws to fail, leaving nothing
  // mounted. None mounts nothing.
  using Mount = std::function<void()>;

  static std::shared_ptr<StartupProvider> create(std::shared_ptr<ShellEngine> engine,
                                                 Sequence sequence = {}, Mount mount = {});

  // Runs start-up unless it is running or done; ends when it has settled.
  QCoro::Task<void> start();
  // Starts again after a failure; nothing otherwise.
  QCoro::Task<void> retry();

  StartupPhase phase() const { return m_phase; }
  // Set while failed.
  const std::optional<FailureView>& failureView() const { return m_failureView; }

 private:
  StartupProvider(std::shared_ptr<ShellEngine> engine, Sequence sequence, Mount mount);
  void setPhase(StartupPhase phase);

  std::shared_ptr<ShellEngine> m_engine;
  Sequence m_sequence;
  Mount m_mount;
  // The start-up sequence completed; a later failure was the mounting's.
  bool m_started = false;
  StartupPhase m_phase = StartupPhase::starting;
  bool m_running = false;
  std::optional<FailureView> m_failureView;
};

}  // namespace trevix
