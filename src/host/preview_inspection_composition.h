#pragma once

// The preview-control commands of a resident preview, over the preview's feature bindings: the
// previewed project's usage meter, jobs and tickets, the weekly usage dialog and the composer
// settings sheet opened in the preview's own view, and answers after the preview's frames.

#include "shell/preview_entry/preview_control_hook.h"

#include <functional>
#include <memory>

class QQuickItem;

namespace trevix {

class AppFeatureBindings;
class Clock;
class PreviewEngineFrames;

struct PreviewInspectionViews {
  Clock* clock = nullptr;
  // The preview's view; none while it is not mounted.
  std::function<QQuickItem*()> place;
  std::shared_ptr<PreviewEngineFrames> frames;
};

// The hook's handler for one preview's bindings and identity map; it keeps its inspection.
PreviewControlHook::Handler previewInspectionHandler(std::shared_ptr<AppFeatureBindings> features,
                                                     Value identity, PreviewInspectionViews views);

}  // namespace trevix
