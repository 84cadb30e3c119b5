#pragma once

// The link between the shell, the chat composer and the design editor on screen: the bound
// editor's tool, brush thickness, zoom, whether it can undo, redo and attach, and its attach
// operation. Only the bound editor's reports count.
//
// Lifetime: owned by the sketch workspace controller (std::shared_ptr); an editor binds itself
// while it is shown and unbinds when it goes. Runs on the engine's event loop.

#include "base/async/listenable.h"
#include "models/rivu_sketch_element.h"

#include <qcoro/qcorotask.h>

#include <functional>

namespace trevix {

enum class SketchTool { select, navigate, brush, roundedRectangle, ellipse, text, annotation, icon };

class SketchEditorController final : public Listenable {
 public:
  using AttachAction = std::function<QCoro::Task<void>()>;

  struct Report {
    SketchTool tool = SketchTool::select;
    RivuSketchMarkerStrength markerStrength = RivuSketchMarkerStrength::regular;
    bool hasElements = false;
    bool canRedo = false;
    bool canUndo = false;
    double scale = 1.0;
  };

  // Scale changes smaller than this are not worth a rebuild.
  static constexpr double kScaleTolerance = 0.001;

  void bind(AttachAction attach, const void* editor);
  void unbind(const void* editor);
  // From the reporting editor; ignored unless it is the bound one.
  void update(Report report, const void* editor);
  // Asks the bound editor to attach its sketch; nothing without one.
  QCoro::Task<void> attach();

  SketchTool tool() const { return m_report.tool; }
  RivuSketchMarkerStrength markerStrength() const { return m_report.markerStrength; }
  double scale() const { return m_report.scale; }
  bool canUndo() const { return m_report.canUndo; }
  bool canRedo() const { return m_report.canRedo; }
  // The editor's sketch has at least one element.
  bool canAttach() const { return m_report.hasElements; }
  bool isBound() const { return m_boundEditor != nullptr; }

 private:
  Report m_report;
  const void* m_boundEditor = nullptr;
  AttachAction m_attach;
};

}  // namespace trevix
