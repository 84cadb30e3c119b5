#pragma once

// Mounts a preview engine's view: PreviewInstanceApp (module "TrevixPreview") over a
// PreviewInstanceView of the runtime, made in the engine's QML engine. The engine's QML errors
// from then on become the runtime's render failure (the first one is kept).
//
// Lifetime: the returned root item owns its view model; the runtime keeps it and lets it go
// before itself. Runs on the preview engine's loop.

#include <memory>

class QObject;
class QQmlEngine;
class QQmlError;

namespace trevix {

class PreviewInstanceRuntimeImpl;

struct PreviewInstanceQuickView {
  // The root item; none when the view could not be made (its error is the runtime's failure).
  static std::unique_ptr<QObject> mount(QQmlEngine& engine, PreviewInstanceRuntimeImpl& runtime);
  // A failure of the views rather than a remark about them (a binding loop): a critical
  // message, or a script error thrown while they run.
  static bool isRenderFailure(const QQmlError& error);
};

}  // namespace trevix
