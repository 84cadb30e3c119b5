/*
 * Keeps the closing state of one sheet and derives its barrier from four inputs: the transition's
 * value, the visibility factor, the drag dismissal flag and the closing flag. Each change to one
 * of them emits barrierChanged, on which the barrier properties are read again. pop() and
 * maybePop() both end in finish(), which acts once; a barrier tap goes through maybePop().
 */
#include "quilm/sheet/modal_sheet_route.h"

#include "base/async/future.h"
#include "base/async/post.h"
#include "quilm/sheet/modal_sheet_rules.h"

namespace trevix {

ModalSheetRoute::ModalSheetRoute(QColor barrierColor, QObject* parent)
    : QObject(parent),
      m_barrierColor(barrierColor),
      m_result(std::make_unique<Completer<Result>>()) {}

ModalSheetRoute::~ModalSheetRoute() {
  if (m_result->isCompleted()) return;
  // Awaiters resume from the loop, not from inside this destruction.
  post([result = *m_result] { result.tryComplete(std::nullopt); });
}

Future<ModalSheetRoute::Result> ModalSheetRoute::result() const {
  return m_result->future();
}

void ModalSheetRoute::setAnimation(double value) {
  if (m_animation == value) return;
  m_animation = value;
  Q_EMIT barrierChanged();
}

QColor ModalSheetRoute::shownBarrierColor() const {
  return modalSheetBarrier(m_barrierColor, m_animation, m_visibilityFactor, m_dragDismissing,
                           m_closing)
      .color;
}

bool ModalSheetRoute::barrierTappable() const {
  return modalSheetBarrier(m_barrierColor, m_animation, m_visibilityFactor, m_dragDismissing,
                           m_closing)
      .dismissible;
}

void ModalSheetRoute::setPopAllowed(bool allowed) {
  if (m_popAllowed == allowed) return;
  m_popAllowed = allowed;
  Q_EMIT popAllowedChanged();
}

void ModalSheetRoute::pop(const QVariant& value) {
  // Does not look at m_popAllowed. Even an empty QVariant counts as a value here, so popped
  // reports hasValue as true, unlike after maybePop().
  finish(value);
}

bool ModalSheetRoute::maybePop() {
  // A second back action during closing is turned down without popRefused, as the content refused
  // nothing.
  if (m_closing) return false;
  if (!m_popAllowed) {
    Q_EMIT popRefused();
    return false;
  }
  finish(std::nullopt);
  return true;
}

void ModalSheetRoute::tapBarrier() {
  if (barrierTappable()) maybePop();
}

void ModalSheetRoute::beginDragDismissal() {
  if (m_dragDismissing) return;
  m_dragDismissing = true;
  Q_EMIT barrierChanged();
}

void ModalSheetRoute::cancelDragDismissal(double displacement, double screenHeight) {
  if (m_dragDismissing) {
    m_dragDismissing = false;
    Q_EMIT barrierChanged();
  }
  // Runs even when no dismissal was in flight, so the barrier follows the sheet's new position.
  updateDragDisplacement(displacement, screenHeight);
}

void ModalSheetRoute::updateDragDisplacement(double displacement, double screenHeight) {
  const double factor = modalSheetVisibilityFactor(displacement, screenHeight);
  // A sheet pulled up keeps the factor at 1, so such moves send no signal.
  if (factor == m_visibilityFactor) return;
  m_visibilityFactor = factor;
  Q_EMIT barrierChanged();
}

void ModalSheetRoute::finish(Result value) {
  if (m_closing) return;
  // Set before any signal, so a handler that pops again returns at the check above. The value is
  // moved only at the end, after popped has read it.
  m_closing = true;
  Q_EMIT barrierChanged();
  // The popup starts closing before awaiters run, so they see the sheet on its way out.
  Q_EMIT popped(value.value_or(QVariant()), value.has_value());
  m_result->tryComplete(std::move(value));
}

}  // namespace trevix
