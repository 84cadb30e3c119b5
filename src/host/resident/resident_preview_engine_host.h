#pragma once

// How the resident preview service starts preview engines: each a library instance of its own in
// this process, with its own channel hub, running the preview entry point with one argument.
// The program's host makes them over the composition's engine; a test may script one.
//
// Lifetime: the host is owned by the service; each engine by its record, until disposal.

#include <qcoro/qcorotask.h>

#include <memory>
#include <string>
#include <vector>

class QQuickItem;
class QQuickWindow;

namespace trevix {

class ChannelHub;

class ResidentPreviewEngineInstance {
 public:
  virtual ~ResidentPreviewEngineInstance() = default;
  // The engine's own channels: the native side serves its "velmora/preview_window_service".
  virtual ChannelHub& hub() = 0;
  // Runs the entry point with its arguments; fails when the engine cannot start it.
  virtual QCoro::Task<void> run(std::vector<std::string> arguments) = 0;
  // The preview's view once the entry point mounted it, else none.
  virtual QQuickItem* rootItem() const = 0;
  // The window the view is shown in.
  virtual void setWindow(QQuickWindow* window) = 0;
};

class ResidentPreviewEngineHost {
 public:
  virtual ~ResidentPreviewEngineHost() = default;
  // A new engine called `name`, not yet running.
  virtual std::unique_ptr<ResidentPreviewEngineInstance> makeEngine(const std::string& name) = 0;
};

}  // namespace trevix
