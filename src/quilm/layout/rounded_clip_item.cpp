#include "quilm/layout/rounded_clip_item.h"

#include "quilm/layout/rounded_clip_spans.h"

#include <QtQuick/QQuickWindow>
#include <QtQuick/QSGImageNode>
#include <QtQuick/QSGNode>
#include <QtQuick/QSGTexture>
#include <QtQuick/QSGTextureProvider>

#include <array>
#include <vector>

namespace trevix {

namespace {

constexpr int kFullCoverage = 16;

// The spans, each an image node on part of the layer's texture; partly covered pixels sit under
// one opacity node per coverage, so that the renderer batches them by coverage.
class RoundedClipNode final : public QSGNode {
 public:
  RoundedClipNode() { setFlag(QSGNode::UsePreprocess); }

  void preprocess() override {
    if (!m_texture) return;
    // The layer renders its item here when it changed, as a shader effect's node has it do.
    if (auto* layer = qobject_cast<QSGDynamicTexture*>(m_texture.data())) layer->updateTexture();
    if (m_texture->textureSize() != m_textureSize) applySourceRects();
  }

  // Whether the spans must be made anew.
  bool differs(QSizeF size, double radius, double ratio) const {
    return size != m_size || radius != m_radius || ratio != m_ratio;
  }

  // Made complete before they join the tree: the software renderer draws a node as it is added.
  void rebuild(QQuickWindow& window, QSGTexture* texture, QSizeF size, double radius,
               double ratio) {
    while (QSGNode* child = firstChild()) {
      removeChildNode(child);
      delete child;
    }
    m_images.clear();
    m_texture = texture;
    m_size = size;
    m_radius = radius;
    m_ratio = ratio;
    m_textureSize = texture->textureSize();
    std::array<QSGOpacityNode*, kFullCoverage> levels{};
    for (const RoundedClipSpan& span : roundedClipSpans(size, radius, ratio)) {
      QSGImageNode* image = window.createImageNode();
      image->setRect(span.rect);
      image->setFiltering(QSGTexture::Nearest);
      image->setTexture(texture);
      image->setSourceRect(sourceRect(span.rect));
      m_images.push_back({image, span.rect});
      if (span.coverage >= kFullCoverage) {
        appendChildNode(image);
        continue;
      }
      QSGOpacityNode*& level = levels[static_cast<std::size_t>(span.coverage)];
      if (!level) {
        level = new QSGOpacityNode();
        level->setOpacity(double(span.coverage) / kFullCoverage);
        appendChildNode(level);
      }
      level->appendChildNode(image);
    }
  }

  void setTexture(QSGTexture* texture) {
    if (texture == m_texture) return;
    m_texture = texture;
    for (const Piece& piece : m_images) piece.image->setTexture(texture);
    applySourceRects();
  }

 private:
  struct Piece {
    QSGImageNode* image;
    QRectF rect;
  };

  // The part of the texture under `rect`; the layer may be rendered at another scale.
  QRectF sourceRect(const QRectF& rect) const {
    const double sx = m_textureSize.width() / m_size.width();
    const double sy = m_textureSize.height() / m_size.height();
    return {rect.x() * sx, rect.y() * sy, rect.width() * sx, rect.height() * sy};
  }

  void applySourceRects() {
    if (!m_texture) return;
    m_textureSize = m_texture->textureSize();
    for (const Piece& piece : m_images) piece.image->setSourceRect(sourceRect(piece.rect));
  }

  QPointer<QSGTexture> m_texture;
  QSize m_textureSize;
  QSizeF m_size;
  double m_radius = -1;
  double m_ratio = 0;
  std::vector<Piece> m_images;
};

}  // namespace

RoundedClipItem::RoundedClipItem(QQuickItem* parent) : QQuickItem(parent) {
  setFlag(ItemHasContents);
}

void RoundedClipItem::setSource(QObject* source) {
  auto* item = qobject_cast<QQuickItem*>(source);
  if (item == m_source) return;
  m_source = item;
  Q_EMIT sourceChanged();
  update();
}

void RoundedClipItem::setRadius(double radius) {
  if (radius == m_radius) return;
  m_radius = radius;
  Q_EMIT radiusChanged();
  update();
}

void RoundedClipItem::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
  QQuickItem::geometryChange(newGeometry, oldGeometry);
  if (newGeometry.size() != oldGeometry.size()) update();
}

void RoundedClipItem::itemChange(ItemChange change, const ItemChangeData& value) {
  QQuickItem::itemChange(change, value);
  if (change == ItemDevicePixelRatioHasChanged) update();
}

QSGNode* RoundedClipItem::updatePaintNode(QSGNode* oldNode, UpdatePaintNodeData*) {
  QSGTextureProvider* provider = m_source ? m_source->textureProvider() : nullptr;
  if (provider != m_provider) {
    if (m_provider) m_provider->disconnect(this);
    m_provider = provider;
    // A new texture (the layer resized or made anew) needs a new frame of ours.
    if (provider) {
      connect(provider, &QSGTextureProvider::textureChanged, this, &QQuickItem::update,
              Qt::QueuedConnection);
    }
  }
  QSGTexture* texture = provider ? provider->texture() : nullptr;
  if (!texture || width() <= 0 || height() <= 0) {
    delete oldNode;
    return nullptr;
  }
  auto* node = static_cast<RoundedClipNode*>(oldNode);
  if (!node) node = new RoundedClipNode();
  const double ratio = window()->effectiveDevicePixelRatio();
  if (node->differs(size(), m_radius, ratio)) {
    node->rebuild(*window(), texture, size(), m_radius, ratio);
  } else {
    node->setTexture(texture);
  }
  return node;
}

}  // namespace trevix
