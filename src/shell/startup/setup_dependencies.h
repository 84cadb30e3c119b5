#pragma once

// The main engine's start-up sequence, run once before its view tree exists: UI binding, error
// view, preview inspection hook, orientation, backend, launch account. Each step is awaited
// before the next; the first failure ends it with that error. Runs on the engine's event loop.

#include <qcoro/qcorotask.h>

#include <memory>

namespace trevix {

class ShellEngine;

QCoro::Task<void> setupDependencies(std::shared_ptr<ShellEngine> engine);

}  // namespace trevix
