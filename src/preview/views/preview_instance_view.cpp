/*
 * Gives QML a read-through view of the runtime: the getters ask it each time and keep no copy. The
 * one listener, added in the constructor and removed in the destructor, tells QML to read again.
 */
#include "preview_instance_view.h"

#include "preview/runtime/preview_instance_runtime_impl.h"

#include <algorithm>

namespace trevix {

PreviewInstanceView::PreviewInstanceView(PreviewInstanceRuntimeImpl& runtime, QObject* parent)
    : QObject(parent), m_runtime(runtime) {
  m_listener = m_runtime.addListener([this] { Q_EMIT changed(); });
}

PreviewInstanceView::~PreviewInstanceView() {
  m_runtime.removeListener(m_listener);
}

QString PreviewInstanceView::boundaryKey() {
  return QString::fromLatin1(PreviewInstanceRuntimeImpl::kBoundaryKey);
}

bool PreviewInstanceView::configured() const {
  return m_runtime.configuration().has_value();
}

bool PreviewInstanceView::desktop() const {
  // Checking configured() first keeps an empty optional from being dereferenced.
  return configured() && m_runtime.configuration()->isDesktop();
}

int PreviewInstanceView::viewportWidth() const {
  return m_runtime.viewportWidth();
}

int PreviewInstanceView::viewportHeight() const {
  return m_runtime.viewportHeight();
}

QObject* PreviewInstanceView::content() const {
  return m_runtime.projectContent();
}

double PreviewInstanceView::downScale(double width, double height, double boxWidth,
                                      double boxHeight) {
  // A 400 × 800 box in a 200 × 600 space gives min(0.5, 0.75) = 0.5; in 800 × 1600 the fit is 2
  // and is capped at 1.
  return std::min(1.0, fitScale(width, height, boxWidth, boxHeight));
}

double PreviewInstanceView::fitScale(double width, double height, double contentWidth,
                                     double contentHeight) {
  // A side not yet laid out gives scale 0 instead of a division by zero.
  if (width <= 0 || height <= 0 || contentWidth <= 0 || contentHeight <= 0) return 0.0;
  return std::min(width / contentWidth, height / contentHeight);
}

}  // namespace trevix
