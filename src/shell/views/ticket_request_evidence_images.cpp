/*
 * Turns evidence attachments into plain maps that QML can hold, and reads those maps back when a
 * thumbnail asks for its source or decode size. Both requests parse the map afresh and leave the
 * choice of locator and bounds to TicketRequestEvidenceText. Only source() goes through the shared
 * m_sources; decodeSize() works from the map and the pixel ratio alone.
 */
#include "shell/views/ticket_request_evidence_images.h"

#include "gateway/media/rivu_image_cache.h"
#include "gateway/media/rivu_image_cache_backend.h"
#include "models/rivu_attachment.h"
#include "shell/texts/ticket_request_evidence_text.h"

#include <utility>

namespace trevix {
namespace {

// The inverse of mapOf(), so the key names have to match there. An absent key leaves its field
// unset, which keeps an unknown width distinct from a width of 0; a missing url reads as empty
// text.
RivuAttachment evidenceAttachmentOf(const QVariantMap& map) {
  RivuAttachment attachment;
  attachment.url = map.value(QStringLiteral("url")).toString().toStdString();
  if (map.contains(QStringLiteral("transferLocator"))) {
    attachment.transferLocator =
        map.value(QStringLiteral("transferLocator")).toString().toStdString();
  }
  if (map.contains(QStringLiteral("width"))) {
    attachment.width = map.value(QStringLiteral("width")).toLongLong();
  }
  if (map.contains(QStringLiteral("height"))) {
    attachment.height = map.value(QStringLiteral("height")).toLongLong();
  }
  return attachment;
}

}  // namespace

TicketRequestEvidenceImages::TicketRequestEvidenceImages(
    std::shared_ptr<RivuImageCacheBackend> backend, std::weak_ptr<MemoryImageCache> memory,
    QObject* parent)
    : QObject(parent),
      m_sources(std::move(backend), std::make_shared<RivuImageCache>(), std::move(memory)) {}

TicketRequestEvidenceImages::~TicketRequestEvidenceImages() = default;

QVariantMap TicketRequestEvidenceImages::mapOf(const RivuAttachment& image) {
  QVariantMap attachment{{QStringLiteral("url"), QString::fromStdString(image.url)}};
  if (image.transferLocator) {
    attachment.insert(QStringLiteral("transferLocator"),
                      QString::fromStdString(*image.transferLocator));
  }
  if (image.width) attachment.insert(QStringLiteral("width"), qlonglong(*image.width));
  if (image.height) attachment.insert(QStringLiteral("height"), qlonglong(*image.height));
  return attachment;
}

QString TicketRequestEvidenceImages::source(const QVariantMap& attachment, int reloadCount) {
  const auto resolved = TicketRequestEvidenceText::resolve(evidenceAttachmentOf(attachment));
  // Returning here keeps an attachment that does not resolve from reaching m_sources.
  if (!resolved) return {};
  // Whether the image is embedded follows from the resolved locator's kind, not from a key in the
  // map.
  return m_sources.source("ticket-evidence", resolved->locator,
                          resolved->kind == TicketRequestEvidenceImageSource::Kind::embedded,
                          reloadCount);
}

QSize TicketRequestEvidenceImages::decodeSize(const QVariantMap& attachment,
                                              double devicePixelRatio) const {
  const RivuAttachment parsed = evidenceAttachmentOf(attachment);
  return TicketRequestEvidenceText::decodeBounds(parsed.width, parsed.height, devicePixelRatio);
}

}  // namespace trevix
