#pragma once

// The Sketches area as the chat screen shows it over its body. The sketches feature brings it
// through the composition and the chat screen places it, since neither feature includes the
// other: the area's chrome for one build (the header's title, save state and archive toggle, the
// composer's sketch actions), the actions the header and the composer run, the rendering of a
// sketch as the image attached to a message, and the QML views with the object they show.
//
// Lifetime: made for one chat page and owned by it (a QObject child of the page); it notifies
// through changes() until it goes. Runs on the GUI thread.

#include "base/async/listenable.h"
#include "models/rivu_sketch.h"

#include <qcoro/qcorotask.h>

#include <QtCore/QObject>
#include <QtCore/QUrl>

#include <functional>
#include <optional>
#include <string>

namespace trevix {

enum class SketchChromeSaveState { saved, saving, failed };

struct SketchWorkspaceChrome {
  // The gallery or a sketch is shown.
  bool open = false;
  // A sketch is open in the editor (the header shows its title field).
  bool editor = false;
  std::optional<std::string> title{};
  // The editor's save state; none in the gallery.
  std::optional<SketchChromeSaveState> saveState{};
  // The gallery's archive toggle, and whether the archive shows.
  bool archiveToggle = false;
  bool showArchived = false;
  // An editor that can attach is on screen, and its sketch has something to attach.
  bool attachAvailable = false;
  bool canAttach = false;
};

class SketchWorkspaceSurface {
 public:
  virtual ~SketchWorkspaceSurface() = default;

  virtual SketchWorkspaceChrome chrome() const = 0;
  virtual Listenable& changes() = 0;

  // The composer's sketch button and its new-sketch and attach actions.
  virtual void toggle() = 0;
  virtual void create() = 0;
  virtual void attach() = 0;
  // The header's way back, the retry of a failed save and the archive toggle.
  virtual void leave() = 0;
  virtual void retry() = 0;
  virtual void toggleArchive() = 0;
  // The area closes when a Main Chat message is sent elsewhere.
  virtual void close() = 0;

  // The sketch as PNG bytes in the dark or the light sketch theme.
  virtual QCoro::Task<std::string> renderSketch(RivuSketch sketch, bool dark) = 0;

  // Components with a required `scope` property (the object below): the area's body, the
  // header's title field and the thread overlay (which also takes `content`, the conversation
  // to show, and calls `dismissed()` when pulled away).
  virtual QObject* viewObject() = 0;
  virtual QUrl bodyView() const = 0;
  virtual QUrl titleFieldView() const = 0;
  virtual QUrl overlayView() const = 0;
};

// Makes the surface of one chat page, a child of `parent`, handing sketches to the page's
// composer through `addSketchReference`.
using SketchWorkspaceSurfaceFactory = std::function<SketchWorkspaceSurface*(
    std::function<QCoro::Task<void>(RivuSketch sketch, std::string conversationId)>
        addSketchReference,
    QObject* parent)>;

}  // namespace trevix
