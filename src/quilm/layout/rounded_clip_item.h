#pragma once

// Shows an item's layer clipped to a rounded rectangle, as the item's layer effect, with the
// layer's picture kept the right way up (image nodes of the renderers mirror it differently):
//   Item {
//       layer.enabled: true
//       layer.textureMirroring: ShaderEffectSource.NoMirroring
//       layer.effect: RoundedClip { radius: 20 }
//   }
// The layer's texture is drawn as the spans of roundedClipSpans, so the clip is the same on every
// renderer. The item lives on the engine's loop; its node reads the layer's texture on the render
// thread and brings it up to date before each frame, as a shader effect would.

#include <QtQml/qqmlregistration.h>
#include <QtCore/QPointer>
#include <QtQuick/QQuickItem>

class QSGTextureProvider;

namespace trevix {

class RoundedClipItem : public QQuickItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(RoundedClip)
  // The layer (a texture provider); the layer sets it.
  Q_PROPERTY(QObject* source READ source WRITE setSource NOTIFY sourceChanged)
  Q_PROPERTY(double radius READ radius WRITE setRadius NOTIFY radiusChanged)

 public:
  explicit RoundedClipItem(QQuickItem* parent = nullptr);

  QObject* source() const { return m_source; }
  void setSource(QObject* source);
  double radius() const { return m_radius; }
  void setRadius(double radius);

 Q_SIGNALS:
  void sourceChanged();
  void radiusChanged();

 protected:
  QSGNode* updatePaintNode(QSGNode* oldNode, UpdatePaintNodeData* data) override;
  void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
  void itemChange(ItemChange change, const ItemChangeData& value) override;

 private:
  QPointer<QQuickItem> m_source;
  double m_radius = 0;
  // Render thread only.
  QPointer<QSGTextureProvider> m_provider;
};

}  // namespace trevix
