/*
 * Carries out the edits to a design: selecting, changing, deleting, copying and pasting elements,
 * and turning finished strokes, shapes and placements into new ones. Edits to the element list
 * build a new sketch through withElements and hand it to commit, which records the old one,
 * installs the new one, rebuilds and queues the save. Sketch versions are shared and const, so an
 * edit works on a copy of the list. Selection, tool and drafts sit in the editor's model and
 * change in place. Coroutines hold the editor weakly and must look it up again after a wait.
 */
#include "sketches/editor/design_editor_document.h"

#include "base/clock.h"
#include "base/enum_names.h"
#include "base/error.h"
#include "sketches/editor/design_clipboard.h"
#include "sketches/editor/design_editor_gestures.h"
#include "sketches/editor/design_editor_history.h"
#include "sketches/editor/design_editor_host.h"
#include "sketches/editor/design_editor_rules.h"
#include "sketches/editor/design_editor_state.h"
#include "sketches/editor/sketch_icon_chooser.h"
#include "sketches/geometry/sketch_placement_utils.h"
#include "sketches/rendering/sketch_text_layout.h"

#include <algorithm>
#include <set>

namespace trevix {

namespace {

// A commit may touch the selection, tool and drafts besides the document, so it announces them all
// rather than working out which ones changed.
constexpr unsigned kCommitChanges = DesignEditorChange::document | DesignEditorChange::selection |
                                    DesignEditorChange::tool | DesignEditorChange::drafts |
                                    DesignEditorChange::history;

RivuSketchElementKind placedKind(SketchTool tool) {
  switch (tool) {
    case SketchTool::text:
      return RivuSketchElementKind::text;
    case SketchTool::icon:
      return RivuSketchElementKind::icon;
    // Reached for annotation alone, since placeElement turns away tools other than text, icon and
    // annotation before it asks.
    default:
      return RivuSketchElementKind::annotation;
  }
}

RivuSketchTone nextTone(RivuSketchTone tone) {
  switch (tone) {
    case RivuSketchTone::primary:
      return RivuSketchTone::secondary;
    case RivuSketchTone::secondary:
      return RivuSketchTone::accent;
    case RivuSketchTone::accent:
      return RivuSketchTone::primary;
  }
  return RivuSketchTone::primary;
}

}  // namespace

// Runs the opening sketch's elements through the compaction of old default texts and compares each
// result with its original. Only a real difference gives the sketch the new update time; otherwise
// its content is kept as it was, and `changed`, which may be null, reports which case it was.
SketchVersion DesignEditorDocument::compacted(const RivuSketch& opening, const std::string& now,
                                              bool* changed) {
  std::vector<RivuSketchElement> elements;
  elements.reserve(opening.elements.size());
  bool any = false;
  for (const RivuSketchElement& element : opening.elements) {
    elements.push_back(SketchPlacementUtils::compactLegacyDefaultTextElement(element));
    // Once a difference is found the comparisons stop, but the loop goes on because the remaining
    // elements still have to be collected.
    any = any || !(elements.back() == element);
  }
  if (changed) *changed = any;
  if (!any) return std::make_shared<const RivuSketch>(opening);
  return std::make_shared<const RivuSketch>(
      opening.copyWith({.elements = std::move(elements), .updatedAtIso8601 = now}));
}

void DesignEditorDocument::selectElement(const RivuSketchElement& element) {
  DesignEditorModel& model = m_editor.mutableModel();
  model.document.selectedElementIds = {element.id};
  model.document.canvasSelected = false;
  dropDrafts();
  m_editor.rebuild(DesignEditorChange::selection | DesignEditorChange::drafts);
}

void DesignEditorDocument::setSelectedElementId(const std::optional<std::string>& id) {
  DesignEditorModel& model = m_editor.mutableModel();
  model.document.selectedElementIds.clear();
  if (id) model.document.selectedElementIds.push_back(*id);
  model.document.canvasSelected = false;
  m_editor.rebuild(DesignEditorChange::selection);
}

// Does not rebuild: commit calls it among other changes and rebuilds once at the end. A caller
// outside a commit has to announce the selection change itself.
void DesignEditorDocument::setSelection(std::vector<std::string> ids) {
  DesignEditorModel& model = m_editor.mutableModel();
  model.document.selectedElementIds = std::move(ids);
  model.document.canvasSelected = false;
}

void DesignEditorDocument::clearSelection() {
  DesignEditorModel& model = m_editor.mutableModel();
  // During a pinch or a suppressed tool gesture nothing is touched, pending taps included.
  if (model.tools.toolGestureSuppressed || model.tools.pinchActive) return;
  // Cancelled ahead of the check below, so a waiting edit tap or navigation target is dropped even
  // when nothing is selected and no rebuild follows.
  m_editor.gestures().cancelPendingElementEditTap();
  m_editor.gestures().cancelNavigationTarget();
  if (model.document.selectedElementIds.empty() && !model.document.canvasSelected) return;
  model.document.selectedElementIds.clear();
  model.document.canvasSelected = false;
  m_editor.rebuild(DesignEditorChange::selection);
}

void DesignEditorDocument::selectCanvasBackground() {
  DesignEditorModel& model = m_editor.mutableModel();
  model.document.selectedElementIds.clear();
  model.document.canvasSelected = true;
  dropDrafts();
  m_editor.rebuild(DesignEditorChange::selection | DesignEditorChange::drafts);
}

// The element is taken by value because the coroutine can outlast the caller's object while the
// sheet is open. Icons go to the chooser, texts and annotations to the text sheet, and other kinds
// end at once.
QCoro::Task<void> DesignEditorDocument::editElement(RivuSketchElement element) {
  if (element.kind == RivuSketchElementKind::icon) {
    co_await designChooseIcon(std::move(element));
    co_return;
  }
  if (element.kind != RivuSketchElementKind::text &&
      element.kind != RivuSketchElementKind::annotation) {
    co_return;
  }
  // The editor, and this object with it, may be gone when the sheet closes. After the wait the
  // code therefore goes through the locked guard and uses no member directly.
  const auto guard = weakGuard(&m_editor);
  DesignEditorHost* host = &m_editor.host();
  DesignTextSheetRequest request{
      .initialText = SketchTextUtils::editableValueFor(element),
      .annotation = element.kind == RivuSketchElementKind::annotation};
  const std::optional<std::string> text = co_await host->showTextSheet(std::move(request));
  const auto self = guard.lock();
  if (!self || !self->isShown() || !text) co_return;
  element.text = SketchTextUtils::storedValueFor(*text, element.kind);
  // Finds the element by id again, so one deleted while the sheet was open stays deleted and
  // nothing is committed.
  self->document().replaceElement(element);
}

QCoro::Task<void> DesignEditorDocument::designChooseIcon(RivuSketchElement element) {
  const auto guard = weakGuard(&m_editor);
  DesignEditorHost* host = &m_editor.host();
  const IconCatalogEntry* entry = co_await host->showIconChooser();
  const auto self = guard.lock();
  // Without a chosen entry, or with the editor gone or no longer shown, the sketch and its history
  // stay as they were.
  if (!self || !self->isShown() || !entry) co_return;
  self->document().replaceElement(SketchIconOptions::withIcon(std::move(element), *entry));
}

void DesignEditorDocument::replaceElement(const RivuSketchElement& element) {
  std::vector<RivuSketchElement> elements = m_editor.model().sketch().elements;
  bool found = false;
  for (RivuSketchElement& existing : elements) {
    if (existing.id != element.id) continue;
    existing = element;
    found = true;
  }
  // An id that is not in the sketch must not reach commit, which would record an undo step and
  // queue a save for no change.
  if (!found) return;
  commit({.next = withElements(std::move(elements))});
}

void DesignEditorDocument::cycleTone(const RivuSketchElement& element) {
  RivuSketchElement toned = element;
  toned.tone = nextTone(element.tone);
  // Goes through replaceElement so that each tone step is committed, and recorded, like any other
  // edit.
  replaceElement(toned);
}

void DesignEditorDocument::deleteElement(const std::string& id) {
  deleteElements({id});
}

void DesignEditorDocument::deleteElements(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  const std::set<std::string> gone(ids.begin(), ids.end());
  std::vector<RivuSketchElement> elements = m_editor.model().sketch().elements;
  const auto removed = std::remove_if(elements.begin(), elements.end(),
                                      [&gone](const RivuSketchElement& e) { return gone.contains(e.id); });
  // Ids that match nothing end here, before the selection or the history is touched.
  if (removed == elements.end()) return;
  elements.erase(removed, elements.end());
  std::vector<std::string>& selected = m_editor.mutableModel().document.selectedElementIds;
  // Only the deleted ids leave the selection. The commit below is given no selection, so whatever
  // else was selected stays so.
  std::erase_if(selected, [&gone](const std::string& id) { return gone.contains(id); });
  commit({.next = withElements(std::move(elements))});
}

void DesignEditorDocument::deleteSelection() {
  const DesignEditorModel& model = m_editor.model();
  if (model.tools.gestureInProgress || model.document.selectedElementIds.empty()) return;
  // Passes a copy, because deleteElements erases from the very list these ids come from.
  deleteElements(std::vector<std::string>(model.document.selectedElementIds));
}

void DesignEditorDocument::duplicateSelection() {
  const DesignEditorModel& model = m_editor.model();
  if (model.tools.gestureInProgress || model.document.selectedElementIds.empty()) return;
  duplicateElements(model.selectedElements(), 1);
}

// Adds copies of the given elements to the sketch; both duplicating and pasting end here. A larger
// offsetSteps is passed for each repeated paste of the same text.
void DesignEditorDocument::duplicateElements(const std::vector<RivuSketchElement>& elements,
                                             int offsetSteps) {
  if (elements.empty()) return;
  // One shift, taken from the bounds of the whole set, is used for all copies, so they keep their
  // places relative to each other.
  const QPointF shift =
      DesignEditorRules::duplicateShift(DesignEditorRules::boundsFor(elements), offsetSteps);
  std::vector<RivuSketchElement> next = m_editor.model().sketch().elements;
  std::vector<std::string> copies;
  for (const RivuSketchElement& element : elements) {
    // Through the element's map, so that a copy carries exactly what the encoding keeps.
    Value map = element.toMap();
    // Id and position are overwritten before decoding. With a shift of 20, 20 an element at 100,
    // 50 is copied to 120, 70; marker points are relative to the element and need no change.
    map["id"] = newElementId(element.kind);
    map["x"] = element.x + shift.x();
    map["y"] = element.y + shift.y();
    RivuSketchElement copy = RivuSketchElement::fromMap(map);
    copies.push_back(copy.id);
    next.push_back(std::move(copy));
  }
  commit({.next = withElements(std::move(next)),
          .selection = std::move(copies),
          .tool = SketchTool::select});
}

void DesignEditorDocument::copySelection() {
  DesignEditorModel& model = m_editor.mutableModel();
  if (model.tools.gestureInProgress || model.document.selectedElementIds.empty()) return;
  std::string text = DesignClipboard::encode(model.selectedElements());
  // Remembering the text lets a later paste recognise it, and a count of 0 makes the first paste
  // land one step away from the originals.
  model.document.lastCopiedText = text;
  model.document.pasteCount = 0;
  m_editor.host().setClipboardText(std::move(text));
}

QCoro::Task<void> DesignEditorDocument::pasteSelection() {
  if (m_editor.model().tools.gestureInProgress) co_return;
  const auto guard = weakGuard(&m_editor);
  DesignEditorHost* host = &m_editor.host();
  const std::optional<std::string> text = co_await host->clipboardText();
  const auto self = guard.lock();
  if (!self || !text) co_return;
  std::optional<std::vector<RivuSketchElement>> pasted;
  try {
    pasted = DesignClipboard::decode(*text);
  } catch (const Error&) {
    // An element that cannot be decoded at all ends the paste: nothing is added.
    co_return;
  }
  // The gesture is checked a second time because one may have begun while the clipboard was being
  // read.
  if (!pasted || !self->isShown() || self->model().tools.gestureInProgress) co_return;
  DesignDocumentState& document = self->mutableModel().document;
  // Pasting the same text three times gives steps 1, 2 and 3, so the copies do not pile up in one
  // place. Different text starts again at 1.
  if (document.lastCopiedText != *text) {
    document.lastCopiedText = *text;
    document.pasteCount = 0;
  }
  ++document.pasteCount;
  self->document().duplicateElements(*pasted, document.pasteCount);
}

void DesignEditorDocument::finishStroke(RivuSketchMarkerStrength strength) {
  const std::vector<RivuSketchPoint> points = *m_editor.model().tools.strokePoints;
  if (points.empty()) return;
  const SketchRect box = DesignEditorRules::markerBox(points, strength);
  RivuSketchElement marker{.id = newElementId(RivuSketchElementKind::marker),
                           .kind = RivuSketchElementKind::marker,
                           .x = box.left,
                           .y = box.top,
                           .width = box.width(),
                           .height = box.height(),
                           .markerStrength = strength};
  marker.points.reserve(points.size());
  // Points are stored relative to the box, so moving a marker changes only its x and y. With a box
  // left of 30, a point at 42 is kept as 12.
  for (const RivuSketchPoint& p : points) marker.points.push_back({p.x - box.left, p.y - box.top});
  std::vector<RivuSketchElement> elements = m_editor.model().sketch().elements;
  elements.push_back(std::move(marker));
  // The empty list clears the selection, whereas leaving it out would keep it. No tool is given,
  // so the current one stays active for the next stroke.
  commit({.next = withElements(std::move(elements)),
          .selection = std::vector<std::string>{},
          .dropDrafts = true});
}

void DesignEditorDocument::finishShape(SketchTool tool, SketchPointF point) {
  const std::optional<SketchPointF> start = m_editor.model().tools.shapeStart;
  // Without a start point there is no shape to build; leftover drafts are dropped, with a rebuild
  // only if there were any.
  if (!start) {
    if (dropDrafts()) m_editor.rebuild(DesignEditorChange::drafts);
    return;
  }
  const SketchRect box = DesignEditorRules::shapeBox(*start, point);
  const RivuSketchElementKind kind = tool == SketchTool::ellipse
                                         ? RivuSketchElementKind::ellipse
                                         : RivuSketchElementKind::roundedRectangle;
  RivuSketchElement shape{.id = newElementId(kind),
                          .kind = kind,
                          .x = box.left,
                          .y = box.top,
                          .width = box.width(),
                          .height = box.height(),
                          .markerStrength = m_editor.model().tools.brushStrength};
  // Copied before the shape is moved into the list, as the commit needs the id to select it.
  std::string id = shape.id;
  std::vector<RivuSketchElement> elements = m_editor.model().sketch().elements;
  elements.push_back(std::move(shape));
  commit({.next = withElements(std::move(elements)),
          .selection = std::vector<std::string>{std::move(id)},
          .tool = SketchTool::select,
          .dropDrafts = true});
}

void DesignEditorDocument::placeElement(SketchTool tool, SketchPointF point) {
  if (tool != SketchTool::text && tool != SketchTool::icon && tool != SketchTool::annotation) {
    return;
  }
  const RivuSketchElementKind kind = placedKind(tool);
  const SketchRect rect = SketchPlacementUtils::defaultElementRect(
      {DesignEditorRules::kCanvas, DesignEditorRules::kCanvas}, kind, point);
  RivuSketchElement element{.id = newElementId(kind),
                            .kind = kind,
                            .x = rect.left,
                            .y = rect.top,
                            .width = rect.width(),
                            .height = rect.height(),
                            .text = kind == RivuSketchElementKind::icon
                                        ? std::string()
                                        : SketchTextUtils::defaultText(kind)};
  if (kind == RivuSketchElementKind::icon) {
    // Without a catalogue entry to place, the icon element is still added, with its empty text.
    if (const IconCatalogEntry* icon = SketchIconOptions::placedIcon()) {
      element = SketchIconOptions::withIcon(std::move(element), *icon);
    }
  }
  std::string id = element.id;
  std::vector<RivuSketchElement> elements = m_editor.model().sketch().elements;
  elements.push_back(std::move(element));
  commit({.next = withElements(std::move(elements)),
          .selection = std::vector<std::string>{std::move(id)},
          .tool = SketchTool::select,
          .dropDrafts = true});
}

std::string DesignEditorDocument::newElementId(RivuSketchElementKind kind) {
  DesignDocumentState& document = m_editor.mutableModel().document;
  std::string id(enumName(kind));
  id += '-';
  id += std::to_string(m_editor.clock().now().microsecondsSinceEpoch());
  id += '-';
  // The running number keeps ids apart when several are made within one microsecond, as can happen
  // while duplicating a group. At microsecond 5000 with the counter at 7, the id ends in 5000-7
  // and the counter moves to 8.
  id += std::to_string(document.nextElementNumber++);
  return id;
}

SketchVersion DesignEditorDocument::withElements(std::vector<RivuSketchElement> elements) const {
  return std::make_shared<const RivuSketch>(m_editor.model().sketch().copyWith(
      {.elements = std::move(elements), .updatedAtIso8601 = m_editor.designNow()}));
}

bool DesignEditorDocument::dropDrafts() {
  DesignToolState& tools = m_editor.mutableModel().tools;
  // Worked out before the resets, so the result tells whether there was a draft to drop and the
  // caller can skip a needless rebuild.
  const bool any = !tools.strokePoints->empty() || tools.shapeStart || tools.shapeEnd ||
                   tools.placementPoint;
  tools.strokePoints->clear();
  tools.shapeStart.reset();
  tools.shapeEnd.reset();
  tools.placementPoint.reset();
  return any;
}

void DesignEditorDocument::commit(Commit change) {
  DesignEditorModel& model = m_editor.mutableModel();
  // Has to come before the sketch is replaced, or undo would be handed the new version instead of
  // the one being left.
  m_editor.history().recordHistory(model.document.sketch);
  model.document.sketch = change.next;
  if (change.selection) setSelection(std::move(*change.selection));
  if (change.tool) model.tools.activeTool = *change.tool;
  if (change.dropDrafts) dropDrafts();
  // Follows the last model change, so views see the new sketch together with its selection, tool
  // and drafts, never a mix of old and new.
  m_editor.rebuild(kCommitChanges);
  // The model received a copy of the pointer, so next is still valid here and the save gets the
  // same version that is now shown.
  m_editor.history().queueSave(change.next);
}

}  // namespace trevix
