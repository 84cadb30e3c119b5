#pragma once

// The device's own editor state of each sketch (its undo and redo history and where the canvas
// viewport was) under preference keys that name the project and the sketch. Every operation on
// one sketch's keys runs after the one before it, in call order; a sketch known to be deleted
// gets no writes any more (also none queued before its deletion), its keys are removed, and the
// keys of sketches the backend deleted meanwhile are found and removed when a project is bound.
//
// Lifetime: one per account's feature bindings (a preview engine's bindings have their own), held
// by std::shared_ptr by the sketch catalog and the editors that write through it. Operations
// already queued keep the preferences store alive, hold the state only weakly and skip their
// writes once it is gone. Runs on the engine's event loop.

#include "base/async/future.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class PreferencesStore;

class SketchLocalState : public std::enable_shared_from_this<SketchLocalState> {
 public:
  static constexpr std::string_view kHistoryPrefix = "trevix_rivu.design.history.v1.";
  static constexpr std::string_view kViewportPrefix = "trevix_rivu.design.viewport.v2.";
  // The older viewport, the scale alone: read, never written.
  static constexpr std::string_view kZoomPrefix = "trevix_rivu.design.zoom.v1.";

  using Action = std::function<QCoro::Task<void>()>;
  using DeletedTest = std::function<QCoro::Task<bool>(std::string sketchId)>;

  static std::shared_ptr<SketchLocalState> create(std::shared_ptr<PreferencesStore> preferences);

  // Project id "." sketch id.
  static std::string identity(std::string_view projectId, std::string_view sketchId);
  static std::string historyKey(std::string_view projectId, std::string_view sketchId);
  static std::string viewportKey(std::string_view projectId, std::string_view sketchId);
  static std::string zoomKey(std::string_view projectId, std::string_view sketchId);

  // Runs `action` after the sketch's earlier operations (whatever their outcome), never inside
  // this call; the future fails with the action's own failure.
  Future<void> serialize(const std::string& identity, Action action);
  // Queues storing `value` under `key`, or removing the key without a value.
  Future<void> write(std::string key, std::string projectId, std::string sketchId,
                     std::optional<std::string> value);
  // Marks the sketch deleted at once and queues the removal of its three keys, and of no other
  // sketch's.
  Future<void> remove(std::string projectId, std::string sketchId);
  // Asks `isDeleted` about each sketch that has keys of the project, one after another, and
  // removes the keys of those it answers true for; the first failure ends it.
  QCoro::Task<void> recover(DeletedTest isDeleted, std::string projectId);

  bool isDeleted(const std::string& identity) const { return m_deleted.contains(identity); }
  // The store the editors read their history and viewport from (writes go through write()).
  const std::shared_ptr<PreferencesStore>& preferences() const { return m_preferences; }
  bool hasPending(const std::string& identity) const { return m_pending.contains(identity); }

 private:
  explicit SketchLocalState(std::shared_ptr<PreferencesStore> preferences)
      : m_preferences(std::move(preferences)) {}
  // The sketch ids that own keys of the project, in the order the keys are found.
  std::vector<std::string> sketchIdsWithKeys(const std::string& projectId) const;

  std::shared_ptr<PreferencesStore> m_preferences;
  std::map<std::string, Future<void>> m_pending;
  std::set<std::string> m_deleted;
};

}  // namespace trevix
