#pragma once

// The selected project's fullscreen preview, kept for the workspace: shown and hidden, never
// rebuilt, so a hidden preview keeps its link and its page loaded (with no animations and no
// input while hidden). Where the project updates its previews automatically in a compact window,
// it builds the preview ahead of time, so the page is prepared before the user opens it.
// Forgetting it drops the preview; nothing is built ahead again until the next show.
//
// Lifetime: made for one project by the right panel's preview, a child of it; its preview (the
// entry) goes with it or when forgotten. The ahead-of-time build runs after the next frame and
// only while nothing changed its mind. Runs on the UI event loop.

#include "base/async/stream.h"

#include <qcoro/qcorotask.h>

#include <QtCore/QObject>
#include <QtCore/QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class Clock;
class FullscreenProjectPreview;
class Timer;

class ProjectPreviewScope final : public QObject {
  Q_OBJECT

 public:
  using PrepareLink = std::function<QCoro::Task<std::string>()>;
  // Makes the fullscreen preview over a prepare callback, closing through `onClose`.
  using MakeEntry = std::function<FullscreenProjectPreview*(
      PrepareLink prepare, std::function<void()> onClose, QObject* parent)>;

  ProjectPreviewScope(Clock* clock, MakeEntry makeEntry, QObject* parent = nullptr);
  ~ProjectPreviewScope() override;

  // The callback with which the preview is built ahead of time; none builds nothing ahead.
  void setAheadOfTime(PrepareLink prepareLink);

  // Shows the preview, building it with `prepare` unless one is there (one built ahead of time
  // keeps its own callback). Does nothing while it is shown.
  void show(PrepareLink prepare);
  void close();
  void forget();

  FullscreenProjectPreview* entry() const { return m_entry.data(); }
  bool isVisible() const { return m_visible; }

 Q_SIGNALS:
  // The entry was made, shown, hidden or dropped.
  void changed();

 private:
  void schedulePreparation();
  void build(PrepareLink prepare);

  Clock* m_clock;
  MakeEntry m_makeEntry;
  PrepareLink m_aheadOfTime;
  QPointer<FullscreenProjectPreview> m_entry;
  bool m_visible = false;
  bool m_forgotten = false;
  std::unique_ptr<Timer> m_preparation;
};

}  // namespace trevix
