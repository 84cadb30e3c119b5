/*
 * Works out the phone's geometry on the stage and stores where the user dragged it. Changes of
 * identity, canvas or profile go through relayout(), which reads the position from the registry
 * and replaces m_layout as a whole; the geometry getters only read from it. A drag is written to
 * the registry first and comes back by the same path, so the model keeps no position of its own
 * outside the layout. Theme and padding changes only signal.
 */
#include "preview/views/preview_stage_model.h"

#include "device_frame/trevix_device_profile.h"

#include <QtCore/QVariantMap>

namespace trevix {

PreviewStageDeviceLayout PreviewStageDeviceLayout::of(const TrevixDeviceProfile& profile,
                                                      PreviewSize canvas,
                                                      NormalizedPreviewPosition position) {
  PreviewStageDeviceLayout layout;
  const QSizeF body = profile.bodyLogicalSize();
  layout.body = {body.width(), body.height()};
  layout.scaled = PreviewDragGeometry::scaledDeviceSize(canvas, layout.body);
  // A body 400 wide shown 200 wide gives 0.5; a body without width gives 0 instead of a division
  // by zero.
  layout.dragFactor = layout.body.width > 0 ? layout.scaled.width / layout.body.width : 0;
  layout.topLeft = PreviewDragGeometry::topLeftFor(canvas, position, layout.scaled);
  layout.shown = layout.scaled.width > 0 && layout.scaled.height > 0;
  layout.bodyRadius = profile.bodyCornerRadius();
  const QRectF r = profile.screenRect();
  const double w = layout.body.width;
  const double h = layout.body.height;
  // The top and bottom strips span the full width and own the corners; the side strips cover just
  // the screen's height, so none overlap. For a 400 × 800 body with a 380 × 760 screen at (10,
  // 20), the bottom strip starts at y 780 and is 20 high, and the right one starts at x 390 and is
  // 10 wide.
  layout.handles = {
      {"trevix-code-preview-drag-top-bezel", 0, 0, w, r.top()},
      {"trevix-code-preview-drag-bottom-bezel", 0, r.bottom(), w, h - r.bottom()},
      {"trevix-code-preview-drag-left-bezel", 0, r.top(), r.left(), r.bottom() - r.top()},
      {"trevix-code-preview-drag-right-bezel", r.right(), r.top(), w - r.right(),
       r.bottom() - r.top()},
  };
  return layout;
}

PreviewStageModel::PreviewStageModel(std::shared_ptr<PreviewPositionRegistry> registry,
                                     QObject* parent)
    : QObject(parent), m_registry(std::move(registry)) {
  // relayout() and drag() use the registry unchecked, so there has to be one. A registry made here
  // is not shared with other stages.
  if (!m_registry) m_registry = std::make_shared<PreviewPositionRegistry>();
  relayout();
}

void PreviewStageModel::setPreviewIdentity(const QString& identity) {
  if (identity == m_previewIdentity) return;
  m_previewIdentity = identity;
  relayout();
}

void PreviewStageModel::setChildKey(const QString& key) {
  if (key == m_childKey) return;
  m_childKey = key;
  // The child key can decide identity(), and so which stored position applies.
  relayout();
}

void PreviewStageModel::setDark(bool dark) {
  if (dark == m_dark) return;
  m_dark = dark;
  Q_EMIT changed();
}

void PreviewStageModel::setCompact(bool compact) {
  if (compact == m_compact) return;
  m_compact = compact;
  Q_EMIT paddingChanged();
}

void PreviewStageModel::setTopPadding(double padding) {
  if (padding == m_topPadding) return;
  m_topPadding = padding;
  Q_EMIT paddingChanged();
}

void PreviewStageModel::setCanvasWidth(double width) {
  if (width == m_canvas.width) return;
  m_canvas.width = width;
  // Handlers of this signal still see the old device geometry; the new one is announced by
  // relayout().
  Q_EMIT canvasChanged();
  relayout();
}

void PreviewStageModel::setCanvasHeight(double height) {
  if (height == m_canvas.height) return;
  m_canvas.height = height;
  Q_EMIT canvasChanged();
  relayout();
}

QString PreviewStageModel::identity() const {
  // An identity of nothing but spaces counts as none and falls through to the child key.
  const QString trimmed = m_previewIdentity.trimmed();
  if (!trimmed.isEmpty()) return trimmed;
  if (!m_childKey.isEmpty()) return m_childKey;
  return QString::fromLatin1(kFallbackIdentity);
}

QVariantList PreviewStageModel::handles() const {
  QVariantList handles;
  for (const PreviewStageDeviceLayout::Handle& handle : m_layout.handles) {
    handles.append(QVariantMap{{QStringLiteral("key"), QString::fromStdString(handle.key)},
                               {QStringLiteral("x"), handle.left},
                               {QStringLiteral("y"), handle.top},
                               {QStringLiteral("width"), handle.width},
                               {QStringLiteral("height"), handle.height}});
  }
  return handles;
}

void PreviewStageModel::toggleProfile() {
  m_profileId = m_profileId == kFirstProfile ? kSecondProfile : kFirstProfile;
  relayout();
}

void PreviewStageModel::drag(double dx, double dy) {
  const std::string key = identity().toStdString();
  // Read afresh because another stage with the same identity may have moved the phone since the
  // last layout. The movement is added to this position, so dx and dy are steps since the previous
  // call, not totals.
  const NormalizedPreviewPosition stored = m_registry->read(key);
  const PreviewOffset from = PreviewDragGeometry::topLeftFor(m_canvas, stored, m_layout.scaled);
  // At a factor of 0.5, a step of 30 in the body moves the phone 15 stage pixels.
  const PreviewOffset to{from.x + dx * m_layout.dragFactor, from.y + dy * m_layout.dragFactor};
  m_registry->write(key,
                    PreviewDragGeometry::positionForTopLeft(m_canvas, stored, m_layout.scaled, to));
  relayout();
}

void PreviewStageModel::refresh() {
  relayout();
}

void PreviewStageModel::relayout() {
  const TrevixDeviceProfile* profile = TrevixDeviceProfile::find(m_profileId);
  // An unknown profile id falls back to a known one, so the layout always has a profile.
  if (!profile) profile = &TrevixDeviceProfile::iphone17();
  m_layout = PreviewStageDeviceLayout::of(*profile, m_canvas,
                                          m_registry->read(identity().toStdString()));
  Q_EMIT changed();
}

}  // namespace trevix
