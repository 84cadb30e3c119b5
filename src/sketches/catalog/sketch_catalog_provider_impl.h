#pragma once

// The account's store of design sketches: for every project the sketches the backend last
// confirmed, with the user's own saves and deletions laid over them as predictions until an
// observed list confirms them; the sketches deleted (or found gone) in its lifetime, whose later
// saves fail; the newest save in flight of each sketch; and the sketch the design editor shows,
// whose context the chat attaches to a message and whose save it waits for first. It follows the
// bound project's observed list, writes the bound project's confirmed sketches to the client
// cache after every change, and tidies the device's editor state of deleted sketches.
//
// Lifetime: made by the account's feature bindings and held by std::shared_ptr; disposed with
// them. Its stream subscription ends with dispose(); its coroutines keep a WeakGuard and end
// quietly once it is disposed. A save or delete in flight finishes for its caller after the
// catalog is gone (the commit holds only the gateway). Runs on the engine's event loop.

#include "base/async/future.h"
#include "base/async/launch.h"
#include "base/async/stream.h"
#include "predicted_value/predicted_value_manager.h"
#include "shell/features/sketch_catalog_provider.h"
#include "sketches/catalog/sketch_collection_state.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace trevix {

class DebugLog;
class SketchLocalState;
class SketchesGateway;

class SketchCatalogProviderImpl final
    : public SketchCatalogProvider,
      public std::enable_shared_from_this<SketchCatalogProviderImpl> {
 public:
  static constexpr std::string_view kEditorClosedMessage = "The sketch editor is closed.";
  static constexpr std::string_view kEditorChangedMessage =
      "The sketch editor changed before saving.";

  using Collection = PredictedValueManager<SketchCollectionState>;

  struct Inputs {
    // False in a preview instance: nothing reaches the client cache.
    bool cacheEnabled = true;
    std::shared_ptr<SketchesGateway> gateway;
    std::shared_ptr<SketchLocalState> localState;
  };

  static std::shared_ptr<SketchCatalogProviderImpl> create(Inputs inputs);
  ~SketchCatalogProviderImpl() override;

  // SketchCatalogProvider. The warm start takes the cache's list of the cache's selected project.
  QCoro::Task<void> bindProject(std::string projectId) override;
  void warmFromCache(const Value& cache, std::string projectId) override;
  std::vector<RivuSketch> sketchesFor(std::string projectId) const override;
  std::optional<RivuSketchContext> visibleSketchContext() const override;
  void setVisibleSketchEditor(RivuSketch sketch) override;
  void clearVisibleSketchEditor() override;
  // Completes when the sketch on screen is saved at least at its present revision; fails "The
  // sketch editor is closed.", "This sketch was deleted." or "The sketch editor changed before
  // saving.", or with the failure of a save it waited for.
  QCoro::Task<void> ensureVisibleSketchSaved() override;
  void dispose() override;
  bool isDisposed() const { return m_disposed; }

  // The project's collection, made on first use.
  Collection& collectionFor(const std::string& projectId);
  // The newest version of the sketch in the bound project's list (predictions applied), or none.
  std::optional<RivuSketch> latestSketch(const std::string& sketchId) const;
  const std::string& boundProjectId() const { return m_boundProjectId; }
  // Shows the version at once; completes when the backend took it. Fails "This sketch was
  // deleted." at once for a sketch deleted in this catalog's lifetime.
  Future<void> saveSketch(RivuSketch sketch);
  // Hides the sketch at once; completes when the backend deleted it. A failure shows it again.
  QCoro::Task<void> deleteSketch(RivuSketch sketch);
  bool isDeleted(const RivuSketch& sketch) const;
  // The newest save in flight of each sketch key.
  const std::map<std::string, Future<void>>& pendingSaves() const { return m_pendingSaves; }
  // The bound project's confirmed sketches as the client cache keeps them.
  Value exportCache() const;
  const std::shared_ptr<SketchLocalState>& localState() const { return m_localState; }
  const std::optional<RivuSketch>& visibleSketch() const { return m_visibleSketch; }

 private:
  explicit SketchCatalogProviderImpl(Inputs inputs);

  void notifySafely();
  void persistCache();
  void takeObservedList(std::uint64_t generation, const std::vector<RivuSketch>& delivered);
  void observeBoundProject(std::uint64_t generation, const std::string& projectId);
  static QCoro::Task<void> deleteTracked(WeakGuard<SketchCatalogProviderImpl> guard,
                                         QCoro::Task<void> prediction, std::string key);

  bool m_cacheEnabled;
  std::shared_ptr<SketchesGateway> m_gateway;
  std::shared_ptr<SketchLocalState> m_localState;
  std::map<std::string, std::unique_ptr<Collection>> m_collections;
  Collection::Listener m_collectionListener;
  std::set<std::string> m_deletedSketchKeys;
  std::map<std::string, Future<void>> m_pendingSaves;
  StreamSubscription m_sketchSubscription;
  std::string m_boundProjectId;
  std::uint64_t m_bindGeneration = 0;
  bool m_disposed = false;
  // The sketch the editor shows: all set or all empty.
  std::optional<RivuSketch> m_visibleSketch;
  std::optional<RivuSketchContext> m_visibleContext;
};

}  // namespace trevix
