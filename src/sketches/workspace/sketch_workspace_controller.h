#pragma once

// The shell's side of the Sketches area: the page stack (the gallery, with the open sketch's
// editor page on top), the title field's text and focus with a title save 450 ms after the last
// keystroke, the link to the design editor on screen, the guards of actions that need a project,
// the question before a deletion, and the notice when an action fails. Attaching a sketch saves
// it first, closes the area (unless another sketch was opened meanwhile) and hands it to the chat
// composer for the conversation the area replaced.
//
// Lifetime: one per workspace shell, held by std::shared_ptr by the view that shows the area and
// disposed with it. It listens to the workspace until disposed; its title timer holds it weakly;
// its launched work keeps a WeakGuard and stops quietly once it is gone. The tasks it hands out
// are awaited by their callers. The clock and the dialogs must outlive it. Runs on the engine's
// event loop.

#include "base/async/launch.h"
#include "base/async/listenable.h"
#include "base/clock.h"
#include "models/rivu_sketch.h"
#include "quilm/navigation/workspace_navigation_controller.h"
#include "quilm/text/string_value.h"
#include "sketches/workspace/sketch_workspace_provider_impl.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace trevix {

class SketchEditorController;
class SketchWorkspaceDialogs;

class SketchWorkspaceController final
    : public Listenable,
      public std::enable_shared_from_this<SketchWorkspaceController> {
 public:
  static constexpr Duration kTitleSaveDelay = std::chrono::milliseconds(450);
  static constexpr std::string_view kGalleryPageKey = "sketches";

  using SketchReference =
      std::function<QCoro::Task<void>(RivuSketch sketch, std::string conversationId)>;

  struct Inputs {
    std::shared_ptr<SketchWorkspaceProviderImpl> workspace;
    // The chat composer's operation that adds a sketch to the draft of a conversation.
    SketchReference addSketchReference;
    // Before a sketch or the area opens (the shell leaves its ticket view and side pane).
    std::function<void()> onSketchOpened{};
    SketchWorkspaceDialogs* dialogs = nullptr;
    Clock* clock = nullptr;
  };
  // What the pages' views are built from (the views' components); empty in tests.
  struct PageBuilders {
    QVariant gallery{};
    QVariant editor{};
  };

  static std::shared_ptr<SketchWorkspaceController> create(Inputs inputs);
  ~SketchWorkspaceController() override;

  static std::string editorPageKey(std::string_view sketchId);

  const std::shared_ptr<WorkspaceNavigationController>& navigation() const { return m_navigation; }
  const std::shared_ptr<SketchEditorController>& editorController() const { return m_editor; }
  const std::shared_ptr<SketchWorkspaceProviderImpl>& workspace() const { return m_workspace; }
  void setPageBuilders(PageBuilders builders);

  // The title field: its text, and how often the field was asked to give up its focus.
  const std::string& titleText() const { return m_titleText; }
  int titleUnfocusRequests() const { return m_titleUnfocusRequests; }
  bool titleSavePending() const { return m_titleTimer != nullptr; }

  void toggle();
  void create();
  void open(RivuSketch sketch);
  QCoro::Task<void> attach(RivuSketch sketch);
  // The editor page's attach: the title first, then the sketch as the title names it.
  QCoro::Task<void> attachFromEditor(RivuSketch sketch);
  QCoro::Task<void> archive(RivuSketch sketch);
  QCoro::Task<void> restore(RivuSketch sketch);
  QCoro::Task<void> deleteSketch(RivuSketch sketch);
  void retry();
  void hide();
  void leave();
  void close();
  // The field's change handler while a sketch is open.
  void scheduleTitleSave(std::string text);
  void saveTitleNow();
  void resetProject();
  void dispose();
  bool isDisposed() const { return m_disposed; }

  // Runs the action; a failure is shown as "Sketch update failed" with `failure` and goes no
  // further.
  QCoro::Task<void> mutate(QCoro::Task<void> action, StringValue failure);

 private:
  explicit SketchWorkspaceController(Inputs inputs);
  void synchronise();
  void syncPages(bool newGeneration);
  WorkspacePage galleryPage() const;
  WorkspacePage editorPage(const RivuSketch& sketch) const;
  void cancelTitleSave();
  void unfocusTitle();
  void showNotice(StringValue title, StringValue message);

  std::shared_ptr<SketchWorkspaceProviderImpl> m_workspace;
  SketchReference m_addSketchReference;
  std::function<void()> m_onSketchOpened;
  SketchWorkspaceDialogs* m_dialogs;
  Clock* m_clock;
  std::shared_ptr<WorkspaceNavigationController> m_navigation;
  std::shared_ptr<SketchEditorController> m_editor;
  PageBuilders m_builders;
  std::string m_titleText;
  int m_titleUnfocusRequests = 0;
  std::unique_ptr<Timer> m_titleTimer;
  std::optional<std::uint64_t> m_seenSaveGeneration;
  std::optional<SketchWorkspaceMode> m_seenMode;
  Listenable::ListenerId m_workspaceListener = 0;
  bool m_disposed = false;
};

}  // namespace trevix
