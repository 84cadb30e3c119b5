#pragma once

// The state of the Sketches area: hidden, the bound project's gallery, or one sketch in the
// editor; the sketch open (kept while the area is hidden, so that showing it again reopens it),
// the title typed for it, whether the gallery shows the archive, and how far the editor's saves
// have got. It turns the user's actions into calls on the sketch catalog and moves the chat along:
// the project's gallery conversation while the gallery shows, the sketch's conversation while a
// sketch is open, and the conversation selected before when the area goes.
//
// Lifetime: made by the account's feature bindings over the catalog and the conversations, held
// by std::shared_ptr and disposed with the bindings. The tasks it hands out are awaited by their
// callers and keep only a WeakGuard; a save that ends after the workspace went still reaches its
// caller. The clock must outlive it. Runs on the engine's event loop.

#include "base/async/launch.h"
#include "models/rivu_sketch.h"
#include "shell/features/sketch_workspace_provider.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class Clock;
class SketchCatalogProviderImpl;
class SketchConversationAccess;

enum class SketchWorkspaceMode { gallery, editor };
enum class SketchSaveStatus { saving, saved, failed };

class SketchWorkspaceProviderImpl final
    : public SketchWorkspaceProvider,
      public std::enable_shared_from_this<SketchWorkspaceProviderImpl> {
 public:
  static std::shared_ptr<SketchWorkspaceProviderImpl> create(
      std::shared_ptr<SketchCatalogProviderImpl> catalog,
      std::shared_ptr<SketchConversationAccess> conversations, Clock& clock);
  ~SketchWorkspaceProviderImpl() override;

  // Queries.
  bool canOpen() const;
  std::optional<RivuSketch> latestSketch(const std::optional<std::string>& sketchId) const;
  // Where an attached sketch goes: the conversation the area replaced, else the project's own.
  std::string attachmentConversationId() const;
  // The sketch named by the title typed, updated now; the sketch itself when the name is the same.
  RivuSketch withDraftTitle(const RivuSketch& sketch) const;
  std::optional<SketchWorkspaceMode> mode() const { return m_mode; }
  const std::optional<RivuSketch>& sketch() const { return m_sketch; }
  bool isNewSketch() const { return m_isNewSketch; }
  bool showArchived() const { return m_showArchived; }
  SketchSaveStatus saveStatus() const { return m_saveStatus; }
  std::uint64_t saveGeneration() const { return m_saveGeneration; }
  const std::string& draftTitle() const { return m_draftTitle; }
  void setDraftTitle(std::string title) { m_draftTitle = std::move(title); }
  const std::shared_ptr<SketchCatalogProviderImpl>& catalog() const { return m_catalog; }

  // SketchWorkspaceProvider.
  bool isOpen() const override { return m_mode.has_value(); }
  void close() override;
  void resetProject() override;
  void dispose() override;

  // Actions.
  void toggle();
  void hide();
  void leave();
  void create();
  void open(RivuSketch sketch);
  // The editor's save of every change.
  QCoro::Task<void> saveEditing(RivuSketch sketch);
  QCoro::Task<void> saveTitle();
  QCoro::Task<void> retry();
  QCoro::Task<void> archive(RivuSketch sketch);
  QCoro::Task<void> restore(RivuSketch sketch);
  QCoro::Task<void> deleteSketch(RivuSketch sketch);
  void toggleArchive();
  void showActive();

 private:
  SketchWorkspaceProviderImpl(std::shared_ptr<SketchCatalogProviderImpl> catalog,
                              std::shared_ptr<SketchConversationAccess> conversations,
                              Clock& clock);
  void followCatalog();
  void notify();
  void resetSave();
  void rememberReturnConversation();
  void selectGalleryConversation();
  void selectSketchConversation(const RivuSketch& sketch);
  void restoreConversation(bool forget);
  bool isOpenSketch(const RivuSketch& sketch) const;
  std::string nowIso8601() const;
  void settleSave(std::uint64_t generation, const RivuSketch& sketch, bool failed);

  std::shared_ptr<SketchCatalogProviderImpl> m_catalog;
  std::shared_ptr<SketchConversationAccess> m_conversations;
  Clock& m_clock;
  Listenable::ListenerId m_catalogListener = 0;
  std::optional<SketchWorkspaceMode> m_mode;
  std::optional<RivuSketch> m_sketch;
  bool m_isNewSketch = false;
  bool m_showArchived = false;
  SketchSaveStatus m_saveStatus = SketchSaveStatus::saved;
  std::optional<RivuSketch> m_failedSketch;
  // The newest revision saved in this generation: an older version's failure does not undo it.
  std::optional<std::string> m_savedRevision;
  int m_savesInFlight = 0;
  std::uint64_t m_saveGeneration = 0;
  std::string m_draftTitle;
  std::optional<std::string> m_returnConversationId;
  std::string m_projectId;
  bool m_disposed = false;
};

}  // namespace trevix
