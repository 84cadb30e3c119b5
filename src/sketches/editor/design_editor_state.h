#pragma once

// The design editor's engine: one working copy of a sketch, edited by the user's gestures and
// controls, every change one history step handed at once to the workspace's save. One façade
// over one state (DesignEditorModel) and its parts: the document operations, the tools and the
// routing of raw pointer events, the viewport, history with saving and agent versions, and the
// selection and navigation gestures. It sees its view only through DesignEditorHost, so tests
// drive it with synthetic pointer sequences on a ManualClock and no window.
//
// Lifetime: made by the view for one editor page and held by std::shared_ptr; the view calls
// open() once it is shown and dispose() when it goes (the history and viewport are then written
// at once). Its coroutines (restores, sheets, the clipboard, saves) keep a WeakGuard and end
// quietly once it is disposed; a save in flight still reaches the workspace. Its timers are the
// clock's and stop with it. The host, the clock and the catalog outlive it. Runs on the
// engine's event loop.

#include "base/async/launch.h"
#include "models/rivu_sketch.h"
#include "sketches/editor/design_editor_frame_scheduler.h"
#include "sketches/editor/design_editor_model.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <string>

namespace trevix {

class Clock;
class DesignEditorDocument;
class DesignEditorGestures;
class DesignEditorHistory;
class DesignEditorHost;
class DesignEditorTools;
class DesignEditorViewport;
class SketchCatalogProviderImpl;
class SketchEditorController;
class SketchLocalState;

class DesignEditorState final : public std::enable_shared_from_this<DesignEditorState> {
 public:
  struct Inputs {
    RivuSketch sketch;
    // The workspace's editing save of each version.
    std::function<QCoro::Task<void>(RivuSketch)> onSave;
    // Attaches the given version to the chat composer.
    std::function<QCoro::Task<void>(RivuSketch)> onAttach;
    // The catalog whose notifications bring versions written elsewhere.
    std::shared_ptr<SketchCatalogProviderImpl> sketches;
    // The catalog's current version of the sketch, else the opening one.
    std::function<RivuSketch()> latestSketch;
    std::shared_ptr<SketchEditorController> controller;
    // The device's editor state of the sketches (history and viewport keys).
    std::shared_ptr<SketchLocalState> localState;
    // The sketch was just created (its editor key ends with ":new").
    bool newSketch = false;
    DesignEditorHost* host = nullptr;
    Clock* clock = nullptr;
  };

  static std::shared_ptr<DesignEditorState> create(Inputs inputs);
  ~DesignEditorState();
  DesignEditorState(const DesignEditorState&) = delete;
  DesignEditorState& operator=(const DesignEditorState&) = delete;

  // The editor is shown: compaction, listeners, the controller, the restores and the first tool.
  void open();
  // A new controller input: the old one unbinds, the new one binds and is told the state.
  void setController(std::shared_ptr<SketchEditorController> controller);
  // The page goes: unbinds, stops the timers, writes viewport and history at once.
  void dispose();
  bool isShown() const { return m_opened && !m_disposed; }
  bool isDisposed() const { return m_disposed; }

  const DesignEditorModel& model() const { return m_model; }
  DesignEditorModel& mutableModel() { return m_model; }
  DesignEditorDocument& document() { return *m_document; }
  DesignEditorTools& tools() { return *m_tools; }
  DesignEditorViewport& viewport() { return *m_viewport; }
  DesignEditorHistory& history() { return *m_history; }
  DesignEditorGestures& gestures() { return *m_gestures; }
  const DesignEditorViewport& viewport() const { return *m_viewport; }
  DesignEditorFrameScheduler& frames() { return m_frames; }
  DesignEditorHost& host() const { return *m_inputs.host; }
  Clock& clock() const { return *m_inputs.clock; }
  const Inputs& inputs() const { return m_inputs; }

  // The view redraws what changed.
  void rebuild(unsigned changes);
  // Tells the controller the tool, strength, elements, history and zoom.
  void synchronizeController();
  // Now as the sketch's revisions are written: milliseconds, and microseconds when not zero.
  std::string designNow() const;

 private:
  explicit DesignEditorState(Inputs inputs);
  void bindController();

  Inputs m_inputs;
  DesignEditorModel m_model;
  DesignEditorFrameScheduler m_frames;
  std::unique_ptr<DesignEditorDocument> m_document;
  std::unique_ptr<DesignEditorTools> m_tools;
  std::unique_ptr<DesignEditorViewport> m_viewport;
  std::unique_ptr<DesignEditorHistory> m_history;
  std::unique_ptr<DesignEditorGestures> m_gestures;
  bool m_opened = false;
  bool m_disposed = false;
};

}  // namespace trevix
