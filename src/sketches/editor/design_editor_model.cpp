/*
 * Answers queries by scanning the working copy on each call, so nothing is cached and ids without
 * an element simply drop out.
 */
#include "sketches/editor/design_editor_model.h"

#include "sketches/editor/design_editor_rules.h"

#include <algorithm>

namespace trevix {

std::optional<SketchRect> DesignEditorModel::marqueeRect() const {
  if (!gestures.marqueeStart || !gestures.marqueeEnd) return std::nullopt;
  return DesignEditorRules::shapeRect(*gestures.marqueeStart, *gestures.marqueeEnd);
}

std::vector<RivuSketchElement> DesignEditorModel::selectedElements() const {
  std::vector<RivuSketchElement> selected;
  const std::vector<std::string>& ids = document.selectedElementIds;
  for (const RivuSketchElement& element : sketch().elements) {
    if (std::find(ids.begin(), ids.end(), element.id) != ids.end()) selected.push_back(element);
  }
  return selected;
}

std::optional<std::string> DesignEditorModel::selectedElementId() const {
  // Counts ids, not elements: a single id is returned even if its element is gone.
  if (document.selectedElementIds.size() != 1) return std::nullopt;
  return document.selectedElementIds.front();
}

// The pointer leads into the current immutable version and is valid only while that version is
// held; do not keep it across a change.
const RivuSketchElement* DesignEditorModel::element(const std::string& id) const {
  for (const RivuSketchElement& element : sketch().elements) {
    if (element.id == id) return &element;
  }
  return nullptr;
}

}  // namespace trevix
