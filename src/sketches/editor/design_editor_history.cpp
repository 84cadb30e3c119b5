/*
 * Holds the undo and redo stacks of whole sketch versions, stores them on the device and takes in
 * versions written elsewhere. Undo and redo both run through step and restoreHistorySketch, which
 * ends in queueSave: that hands the version to onSave and arms the timer that stores the stacks.
 * Nothing is stored until restoreHistory has loaded the preferences; a request made earlier only
 * sets a flag that takeRestored acts on. Catalog changes enter through handleExternalSketch, which
 * applies them or parks them while a gesture runs. Callbacks that may outlive the editor go
 * through a weak guard.
 */
#include "sketches/editor/design_editor_history.h"

#include "backend/api/preferences_store.h"
#include "base/async/launch.h"
#include "base/field_writer.h"
#include "base/time.h"
#include "base/value.h"
#include "sketches/catalog/sketch_catalog_provider_impl.h"
#include "sketches/catalog/sketch_local_state.h"
#include "sketches/editor/design_editor_document.h"
#include "sketches/editor/design_editor_gestures.h"
#include "sketches/editor/design_editor_rules.h"
#include "sketches/editor/design_editor_state.h"
#include "sketches/rendering/sketch_drawing.h"

namespace trevix {

namespace {

Value versionList(const std::vector<SketchVersion>& stack) {
  Value list = Value::array();
  for (const SketchVersion& version : stack) list.push_back(version->toMap());
  return list;
}

// The stored versions of this sketch, at most 100; a value that is not a list gives none.
std::vector<SketchVersion> decodeVersions(const Value& list, const RivuSketch& current) {
  std::vector<SketchVersion> versions;
  if (!list.is_array()) return versions;
  for (const Value& entry : list) {
    // Only accepted entries count towards the limit, so a skipped one takes no place.
    if (versions.size() == DesignEditorRules::kHistoryLimit) break;
    if (!entry.is_object()) continue;
    RivuSketch sketch = RivuSketch::fromMap(entry);
    // An undo puts a stored version in place of the working copy, so one with another sketch or
    // project id must not get onto the stacks.
    if (sketch.id != current.id || sketch.projectId != current.projectId) continue;
    versions.push_back(std::make_shared<const RivuSketch>(std::move(sketch)));
  }
  return versions;
}

// A save's failure is the workspace's to report.
QCoro::Task<void> persistSketch(QCoro::Task<void> save) {
  try {
    // The task is held by value in this coroutine's frame until the save ends, and an exception
    // from it stops here instead of reaching launch.
    co_await std::move(save);
  } catch (...) {
  }
}

}  // namespace

DesignEditorHistory::DesignEditorHistory(DesignEditorState& editor) : m_editor(editor) {}

DesignEditorHistory::~DesignEditorHistory() = default;

bool DesignEditorHistory::isNewer(std::string_view a, std::string_view b) {
  const std::optional<Instant> first = parseIso8601(a);
  const std::optional<Instant> second = parseIso8601(b);
  // Two spellings of one instant fall through to the text comparison: a time ending in .100Z beats
  // the same time ending in .100000Z, as 'Z' sorts after '0'. Identical texts give false, so a
  // version is never newer than itself.
  if (first && second && *first != *second) return *first > *second;
  return a > b;
}

void DesignEditorHistory::appendBounded(std::vector<SketchVersion>& stack, SketchVersion version) {
  stack.push_back(std::move(version));
  // The stacks run oldest first, so the front goes: the 101st push drops the first entry and
  // leaves 100.
  if (stack.size() > DesignEditorRules::kHistoryLimit) stack.erase(stack.begin());
}

std::string DesignEditorHistory::encode(const RivuSketch& current,
                                        const std::vector<SketchVersion>& undo,
                                        const std::vector<SketchVersion>& redo) {
  // The working copy itself is not written, only its revision time, which decode compares to tell
  // whether the stacks still belong to the sketch at hand.
  return FieldWriter(3)
      .text("currentUpdatedAtIso8601", current.updatedAtIso8601)
      .value("undo", versionList(undo))
      .value("redo", versionList(redo))
      .take()
      .dump();
}

std::optional<DesignEditorHistory::Stacks> DesignEditorHistory::decode(std::string_view text,
                                                                      const RivuSketch& current) {
  // With exceptions turned off, malformed text yields a discarded value, so a damaged entry reads
  // as no history.
  const Value map = Value::parse(text, nullptr, false);
  if (map.is_discarded() || !map.is_object()) return std::nullopt;
  const auto revision = map.find("currentUpdatedAtIso8601");
  // The type is checked before get_ref, which throws on a non-string. The revision must match
  // character for character; the same instant written with other fraction digits is refused.
  if (revision == map.end() || !revision->is_string() ||
      revision->get_ref<const std::string&>() != current.updatedAtIso8601) {
    return std::nullopt;
  }
  Stacks stacks;
  if (const auto undo = map.find("undo"); undo != map.end()) {
    stacks.undo = decodeVersions(*undo, current);
  }
  if (const auto redo = map.find("redo"); redo != map.end()) {
    stacks.redo = decodeVersions(*redo, current);
  }
  // Two empty stacks count as nothing stored, which spares takeRestored a rebuild.
  if (stacks.undo.empty() && stacks.redo.empty()) return std::nullopt;
  return stacks;
}

// Takes the version that the next undo should bring back, so the caller passes the sketch as it
// was before its change. This does not save; queueSave does that.
void DesignEditorHistory::recordHistory(SketchVersion version) {
  DesignHistoryState& history = m_editor.mutableModel().history;
  appendBounded(history.undoStack, std::move(version));
  // The redo versions lead on from a state that the new change has left, so they can no longer be
  // reached in order.
  history.redoStack.clear();
  m_editor.rebuild(DesignEditorChange::history);
  m_editor.synchronizeController();
}

void DesignEditorHistory::queueSave(SketchVersion version) {
  m_editor.synchronizeController();
  // Comes before the onSave check, so the stacks are scheduled for storing even when the workspace
  // gives no save callback.
  scheduleHistorySave();
  if (!m_editor.inputs().onSave) return;
  launch(persistSketch(m_editor.inputs().onSave(*version)), "save the sketch");
}

void DesignEditorHistory::designUndo() {
  DesignHistoryState& history = m_editor.mutableModel().history;
  step(history.undoStack, history.redoStack);
}

void DesignEditorHistory::designRedo() {
  DesignHistoryState& history = m_editor.mutableModel().history;
  step(history.redoStack, history.undoStack);
}

// With undo holding A and B, and C as the working copy, one undo leaves A on undo, puts C on redo
// and makes B the working copy under a new time. Both references point into the model's history
// and must be different stacks.
void DesignEditorHistory::step(std::vector<SketchVersion>& from, std::vector<SketchVersion>& to) {
  DesignEditorModel& model = m_editor.mutableModel();
  if (model.tools.gestureInProgress || from.empty()) return;
  SketchVersion version = from.back();
  from.pop_back();
  // The working copy has to be pushed before restoreHistorySketch replaces it, or the opposite
  // step would have nothing to return to.
  appendBounded(to, model.document.sketch);
  restoreHistorySketch(std::move(version));
}

void DesignEditorHistory::restoreHistorySketch(SketchVersion version) {
  // Newer than everything before, so that the restored version is saved like any change.
  SketchVersion restored = std::make_shared<const RivuSketch>(
      version->copyWith({.updatedAtIso8601 = m_editor.designNow()}));
  // An open double-tap window belongs to an element of the version being left.
  m_editor.gestures().cancelPendingElementEditTap();
  DesignEditorModel& model = m_editor.mutableModel();
  model.document.sketch = restored;
  // The restored version may lack the selected elements, so their ids are not carried over.
  model.document.selectedElementIds.clear();
  m_editor.document().dropDrafts();
  // The counter is worked out again from the restored elements, since they can differ from those
  // it was last set for.
  model.document.nextElementNumber = SketchDrawing::designNextElementNumber(restored->elements);
  m_editor.rebuild(DesignEditorChange::document | DesignEditorChange::selection |
                   DesignEditorChange::drafts | DesignEditorChange::history);
  m_editor.synchronizeController();
  queueSave(std::move(restored));
}

void DesignEditorHistory::scheduleHistorySave() {
  DesignHistoryState& history = m_editor.mutableModel().history;
  // Writing before the stored stacks have been read would overwrite them, so the wish is only
  // noted; takeRestored schedules the write later.
  if (!history.historyRestored) {
    history.historySaveRequested = true;
    return;
  }
  const auto guard = weakGuard(&m_editor);
  // The new timer takes the place of a pending one, so changes in quick succession share one
  // write. The callback reaches the history through the guard because the editor may be gone when
  // it fires.
  m_saveTimer = m_editor.clock().singleShot(DesignEditorRules::kHistorySaveDelay, [guard] {
    if (const auto self = guard.lock()) self->history().saveHistoryNow();
  });
}

void DesignEditorHistory::saveHistoryNow() {
  // A direct call makes the pending delayed write needless.
  m_saveTimer.reset();
  const DesignEditorModel& model = m_editor.model();
  const std::shared_ptr<SketchLocalState>& local = m_editor.inputs().localState;
  // m_preferences is set only in takeRestored, so without a preferences store nothing is ever
  // written.
  if (!model.history.historyRestored || !m_preferences || !local) return;
  const RivuSketch& sketch = model.sketch();
  const std::string key = SketchLocalState::historyKey(sketch.projectId, sketch.id);
  if (model.history.undoStack.empty() && model.history.redoStack.empty()) {
    // Passes no value instead of two empty lists, which decode would treat as no history anyway.
    local->write(key, sketch.projectId, sketch.id, std::nullopt);
    return;
  }
  local->write(key, sketch.projectId, sketch.id,
               encode(sketch, model.history.undoStack, model.history.redoStack));
}

QCoro::Task<void> DesignEditorHistory::restoreHistory() {
  const auto guard = weakGuard(&m_editor);
  const std::shared_ptr<SketchLocalState> local = m_editor.inputs().localState;
  std::shared_ptr<PreferencesStore> preferences = local ? local->preferences() : nullptr;
  // Without a store historyRestored stays false, so later save requests only set the flag.
  if (!preferences) co_return;
  co_await preferences->load();
  // The editor may have been destroyed during the load, so from here on the code uses the locked
  // guard and not this object's members.
  const auto self = guard.lock();
  if (!self || !self->isShown()) co_return;
  self->history().takeRestored(std::move(preferences));
}

void DesignEditorHistory::takeRestored(std::shared_ptr<PreferencesStore> preferences) {
  m_preferences = std::move(preferences);
  DesignEditorModel& model = m_editor.mutableModel();
  // Must be set before scheduleHistorySave below, which would otherwise only note the request
  // again and start no timer.
  model.history.historyRestored = true;
  // Changes made before the stored history was read win over it.
  if (model.history.historySaveRequested) {
    scheduleHistorySave();
    return;
  }
  const RivuSketch& sketch = model.sketch();
  const std::optional<std::string> text =
      m_preferences->getString(SketchLocalState::historyKey(sketch.projectId, sketch.id));
  if (!text) return;
  std::optional<Stacks> stacks = decode(*text, sketch);
  if (!stacks) return;
  model.history.undoStack = std::move(stacks->undo);
  model.history.redoStack = std::move(stacks->redo);
  m_editor.rebuild(DesignEditorChange::history);
  m_editor.synchronizeController();
}

void DesignEditorHistory::handleExternalSketch() {
  if (!m_editor.inputs().latestSketch) return;
  const RivuSketch latest = m_editor.inputs().latestSketch();
  DesignEditorModel& model = m_editor.mutableModel();
  const RivuSketch& working = model.sketch();
  // The listener carries no detail about what changed, so this filters. A version of this editor
  // that comes back from the catalog with an unchanged time is not newer, and so does not clear
  // the undo history.
  if (latest.id != working.id || !isNewer(latest.updatedAtIso8601, working.updatedAtIso8601)) {
    return;
  }
  SketchVersion version = std::make_shared<const RivuSketch>(latest);
  if (model.tools.gestureInProgress) {
    // Only one version is held; a later arrival during the same gesture replaces it.
    model.history.pendingExternalSketch = std::move(version);
    return;
  }
  applyExternalSketch(std::move(version));
}

void DesignEditorHistory::applyExternalSketch(SketchVersion version) {
  if (!m_editor.isShown()) return;
  DesignEditorModel& model = m_editor.mutableModel();
  model.document.sketch = version;
  model.history.undoStack.clear();
  model.history.redoStack.clear();
  // The sketch noted at a gesture's start belongs to the replaced version and must not become an
  // undo step.
  model.history.gestureBaseSketch.reset();
  model.document.selectedElementIds.clear();
  model.document.canvasSelected = false;
  m_editor.document().dropDrafts();
  model.document.nextElementNumber = SketchDrawing::designNextElementNumber(version->elements);
  m_editor.rebuild(DesignEditorChange::all);
  m_editor.synchronizeController();
  // The stacks are empty now, so this write clears what was stored for the earlier version. The
  // sketch is not passed to onSave, since it came from outside.
  scheduleHistorySave();
}

void DesignEditorHistory::applyPendingExternalSketch() {
  DesignEditorModel& model = m_editor.mutableModel();
  // Taken out of the model before the check, so a held version is considered once, whether it is
  // applied or dropped.
  SketchVersion pending = std::move(model.history.pendingExternalSketch);
  model.history.pendingExternalSketch.reset();
  if (!pending) return;
  // A gesture that changed the sketch carries a later time: the user's result stays.
  if (isNewer(pending->updatedAtIso8601, model.sketch().updatedAtIso8601)) {
    applyExternalSketch(std::move(pending));
  }
}

QCoro::Task<void> DesignEditorHistory::designAttach() {
  const auto& onAttach = m_editor.inputs().onAttach;
  if (!onAttach) co_return;
  // The callback and the sketch are copied into the coroutine's frame, so both last through the
  // await even if the editor and its inputs go away.
  const std::function<QCoro::Task<void>(RivuSketch)> attach = onAttach;
  RivuSketch working = m_editor.model().sketch();
  co_await attach(std::move(working));
}

void DesignEditorHistory::listen() {
  const std::shared_ptr<SketchCatalogProviderImpl>& catalog = m_editor.inputs().sketches;
  if (!catalog) return;
  const auto guard = weakGuard(&m_editor);
  m_catalogListener = catalog->addListener([guard] {
    if (const auto self = guard.lock()) self->history().handleExternalSketch();
  });
}

// Drops a delayed write that has not fired yet, so a caller that wants the latest stacks stored
// must call saveHistoryNow first.
void DesignEditorHistory::stopListening() {
  if (const std::shared_ptr<SketchCatalogProviderImpl>& catalog = m_editor.inputs().sketches) {
    catalog->removeListener(m_catalogListener);
  }
  m_catalogListener = 0;
  m_saveTimer.reset();
}

}  // namespace trevix
