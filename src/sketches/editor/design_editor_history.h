#pragma once

// The design editor's history, saving and agent versions: undo and redo of whole sketches (100
// each), every version handed to the workspace's save at once, the stacks stored per sketch on
// this device 120 ms after each change (and at once when the editor closes) and restored onto the
// very version they were written for, and the versions that others (the design agent) write:
// applied between gestures when newer, held back during one and applied after it only when still
// newer; an agent version ends the undo history.
//
// Lifetime: a part of DesignEditorState, made and destroyed with it. It listens to the catalog
// from open() to dispose(); its save timer is the clock's; the restore coroutine keeps the
// editor's WeakGuard; a save it started goes on when the editor closes.

#include "base/clock.h"
#include "sketches/editor/design_editor_model.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class DesignEditorState;
class PreferencesStore;

class DesignEditorHistory {
 public:
  explicit DesignEditorHistory(DesignEditorState& editor);
  ~DesignEditorHistory();

  // Whether revision `a` is newer than `b`: by their instants (three and six fraction digits
  // alike), by the texts when the instants are equal or do not read.
  static bool isNewer(std::string_view a, std::string_view b);
  // Appends, dropping the oldest beyond 100.
  static void appendBounded(std::vector<SketchVersion>& stack, SketchVersion version);
  // The stored value: compact JSON {"currentUpdatedAtIso8601", "undo", "redo"}.
  static std::string encode(const RivuSketch& current, const std::vector<SketchVersion>& undo,
                            const std::vector<SketchVersion>& redo);
  struct Stacks {
    std::vector<SketchVersion> undo;
    std::vector<SketchVersion> redo;
  };
  // The stacks stored for exactly this version of this sketch; none for anything else. Throws
  // when a stored sketch cannot be decoded.
  static std::optional<Stacks> decode(std::string_view text, const RivuSketch& current);

  void recordHistory(SketchVersion version);
  void queueSave(SketchVersion version);
  void designUndo();
  void designRedo();
  void scheduleHistorySave();
  void saveHistoryNow();
  QCoro::Task<void> restoreHistory();
  void handleExternalSketch();
  void applyExternalSketch(SketchVersion version);
  void applyPendingExternalSketch();
  QCoro::Task<void> designAttach();

  void listen();
  void stopListening();

 private:
  // Takes the last version of `from`, the working copy going onto `to`.
  void step(std::vector<SketchVersion>& from, std::vector<SketchVersion>& to);
  void restoreHistorySketch(SketchVersion version);
  void takeRestored(std::shared_ptr<PreferencesStore> preferences);

  DesignEditorState& m_editor;
  std::unique_ptr<Timer> m_saveTimer;
  std::shared_ptr<PreferencesStore> m_preferences;
  std::uint64_t m_catalogListener = 0;
};

}  // namespace trevix
