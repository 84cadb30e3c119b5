#pragma once

// The design editor's document operations: selection, the elements the tools make (a stroke's
// marker, a dragged shape, a placed text, annotation or icon), text and icon edits through their
// sheets, tone, delete, duplicate, the clipboard, and the commit every change goes through (a
// history step of the version before, the new working copy, then its save).
//
// Lifetime: a part of DesignEditorState, made and destroyed with it. The sheet and clipboard
// coroutines keep the editor's WeakGuard and drop a result that arrives after it closed.

#include "models/rivu_sketch.h"
#include "sketches/editor/design_editor_model.h"
#include "sketches/geometry/sketch_geometry.h"

#include <qcoro/qcorotask.h>

#include <optional>
#include <string>
#include <vector>

namespace trevix {

class DesignEditorState;

class DesignEditorDocument {
 public:
  explicit DesignEditorDocument(DesignEditorState& editor) : m_editor(editor) {}

  // The opening sketch, its legacy default texts compacted; whether that changed it.
  static SketchVersion compacted(const RivuSketch& opening, const std::string& now, bool* changed);

  void selectElement(const RivuSketchElement& element);
  void setSelectedElementId(const std::optional<std::string>& id);
  void clearSelection();
  void selectCanvasBackground();
  void setSelection(std::vector<std::string> ids);

  QCoro::Task<void> editElement(RivuSketchElement element);
  QCoro::Task<void> designChooseIcon(RivuSketchElement element);
  void replaceElement(const RivuSketchElement& element);
  void cycleTone(const RivuSketchElement& element);
  void deleteElement(const std::string& id);
  void deleteElements(const std::vector<std::string>& ids);
  void deleteSelection();
  void duplicateSelection();
  void duplicateElements(const std::vector<RivuSketchElement>& elements, int offsetSteps = 1);
  void copySelection();
  QCoro::Task<void> pasteSelection();

  void finishStroke(RivuSketchMarkerStrength strength);
  void finishShape(SketchTool tool, SketchPointF point);
  void placeElement(SketchTool tool, SketchPointF point);

  // kind "-" microseconds now "-" the next element number, which then grows.
  std::string newElementId(RivuSketchElementKind kind);
  // The working copy with these elements, updated now.
  SketchVersion withElements(std::vector<RivuSketchElement> elements) const;
  // Empties the stroke and clears the shape corners and the placement point; whether any was set.
  bool dropDrafts();

  // One change of the document: its result and what else it sets in the same rebuild.
  struct Commit {
    SketchVersion next;
    std::optional<std::vector<std::string>> selection{};
    std::optional<SketchTool> tool{};
    bool dropDrafts = false;
  };
  void commit(Commit change);

 private:
  DesignEditorState& m_editor;
};

}  // namespace trevix
