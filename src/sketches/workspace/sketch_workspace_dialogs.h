#pragma once

// The sheets the sketch workspace controller asks the user with: a one-button notice and a
// destructive confirmation, over the view that shows the Sketches area. The views bring the real
// sheets; tests answer them.
//
// Lifetime: owned by the controller's owner; the tasks it hands out complete when the sheet
// closes, or at once (unconfirmed) when it cannot be shown. Runs on the engine's event loop.

#include "quilm/text/string_value.h"

#include <qcoro/qcorotask.h>

namespace trevix {

struct SketchConfirmation {
  StringValue title;
  StringValue body;
  StringValue confirmLabel;
  StringValue cancelLabel;
};

class SketchWorkspaceDialogs {
 public:
  virtual ~SketchWorkspaceDialogs() = default;
  // The view that shows the area is still there to put a sheet on.
  virtual bool isMounted() const = 0;
  virtual QCoro::Task<void> notice(StringValue title, StringValue message) = 0;
  virtual QCoro::Task<bool> confirm(SketchConfirmation confirmation) = 0;
};

}  // namespace trevix
