#pragma once

// What the design editor's engine needs of the view that shows it: the clipped viewport box (its
// size once laid out, and where a global position lies in it), the screen's width, a frame for
// the work it does after the next frame, the sheets it opens (text, icon chooser, brush
// thickness), the system clipboard's plain text, the keyboard focus, and the redraw after each
// change. Tests put a fake in its place and drive the engine without a window.
//
// Lifetime: the view owns the engine and outlives it; the tasks it hands out hold nothing of the
// engine and complete when their sheet or read ends (with nothing when it cannot be shown).

#include "models/rivu_sketch_element.h"

#include <QtCore/QPointF>
#include <QtCore/QSizeF>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <string>

namespace trevix {

struct IconCatalogEntry;

struct DesignTextSheetRequest {
  std::string initialText;
  bool annotation = false;
};

class DesignEditorHost {
 public:
  virtual ~DesignEditorHost() = default;

  virtual std::optional<QSizeF> viewportBoxSize() const = 0;
  virtual QPointF globalToViewport(QPointF global) const = 0;
  virtual double screenWidth() const = 0;
  // The engine's frame scheduler wants a frame; the host runs it after the next one.
  virtual void requestFrame() = 0;
  virtual void takeFocus() = 0;
  virtual void changed(unsigned changes) = 0;

  // The text the sheet closes with ("Done"), or nothing.
  virtual QCoro::Task<std::optional<std::string>> showTextSheet(DesignTextSheetRequest request) = 0;
  // The icon tapped, or nothing.
  virtual QCoro::Task<const IconCatalogEntry*> showIconChooser() = 0;
  // Completes when the sheet closes; every choice is reported as it is made.
  virtual QCoro::Task<void> showBrushThickness(
      RivuSketchMarkerStrength current,
      std::function<void(RivuSketchMarkerStrength)> onChoose) = 0;
  virtual QCoro::Task<std::optional<std::string>> clipboardText() = 0;
  virtual void setClipboardText(std::string text) = 0;
};

}  // namespace trevix
