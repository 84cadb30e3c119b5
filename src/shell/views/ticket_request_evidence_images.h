#pragma once

// The images of a ticket's request evidence for QML: each thumbnail asks for its image source,
// which is registered with the engine's memory image cache under the locator and the reload
// count (a new count starts a fresh load). Embedded data addresses decode in memory; web
// addresses load only through the account's image cache backend, which evicts bytes that do not
// decode so the next attempt downloads them again.
//
// Lifetime: made with the account's graph; holds the image cache backend and a weak reference to
// the engine's memory images. Loads in flight hold the backend, never this object. Runs on the
// GUI thread.

#include "shell/views/account_image_sources.h"

#include <QtCore/QObject>
#include <QtCore/QSize>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <memory>

namespace trevix {

class MemoryImageCache;
class RivuImageCacheBackend;
struct RivuAttachment;

class TicketRequestEvidenceImages final : public QObject {
  Q_OBJECT

 public:
  // Without a backend, web images show as unavailable.
  TicketRequestEvidenceImages(std::shared_ptr<RivuImageCacheBackend> backend,
                              std::weak_ptr<MemoryImageCache> memory, QObject* parent = nullptr);
  ~TicketRequestEvidenceImages() override;

  // The attachment map a thumbnail is given: url, and transferLocator, width and height when
  // known.
  static QVariantMap mapOf(const RivuAttachment& image);
  // "image://quilm-memory/<id>" for an attachment map (url, transferLocator), or the empty text
  // when it has no usable source.
  Q_INVOKABLE QString source(const QVariantMap& attachment, int reloadCount);
  // The decode bounds of a thumbnail (0 is free).
  Q_INVOKABLE QSize decodeSize(const QVariantMap& attachment, double devicePixelRatio) const;

 private:
  AccountImageSources m_sources;
};

}  // namespace trevix
