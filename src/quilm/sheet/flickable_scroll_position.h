#pragma once

// A Flickable's vertical scroll position as a sheet's scroll coordinator sees it, with the hold
// that freezes it while the sheet follows the pointer. Sheet scroll views and multi-line text
// fields register theirs.
//
// Lifetime: owned (shared) by the view that registers it, weakly by the coordinator and its
// holds; the Flickable is borrowed and may go first (the position then counts as unmeasured, and
// a hold ends on its own). Lives on the engine's loop.

#include "quilm/sheet/modal_sheet_rules.h"
#include "quilm/sheet/modal_sheet_scroll_coordinator.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>

#include <memory>
#include <optional>

class QQuickItem;

namespace trevix {

// A Flickable's offset and extents, read through its properties; none while it has no height.
std::optional<ModalSheetScrollExtent> flickableScrollExtent(const QQuickItem* flickable);

class FlickableScrollPosition final : public QObject,
                                      public ModalSheetScrollPosition,
                                      public std::enable_shared_from_this<FlickableScrollPosition> {
  Q_OBJECT

 public:
  explicit FlickableScrollPosition(QQuickItem* flickable);
  ~FlickableScrollPosition() override;

  QQuickItem* flickable() const { return m_flickable; }
  bool isMeasured() const override;
  double pixels() const override;
  double minScrollExtent() const override;
  double maxScrollExtent() const override;
  std::unique_ptr<ScrollHold> hold(std::function<void()> onCancelled) override;

  bool isHeld() const { return m_heldY.has_value(); }
  // Moves the content at once, without animation.
  void jumpTo(double pixels);
  // Lets a held position scroll again, settling from where it is without velocity.
  void releaseHold();

 private Q_SLOTS:
  void keepHeldOffset();

 private:
  void cancelHold();

  QPointer<QQuickItem> m_flickable;
  std::optional<double> m_heldY;
  std::function<void()> m_onHoldCancelled;
};

}  // namespace trevix
