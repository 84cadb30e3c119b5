#include "shell/views/ticket_request_evidence_images.h"

#include "gateway/media/rivu_image_cache.h"
#include "gateway/media/rivu_image_cache_backend.h"
#include "models/rivu_attachment.h"
#include "quilm/image/async_memory_image.h"
#include "shell/texts/ticket_request_evidence_text.h"

#include <utility>

namespace trevix {
namespace {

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
      m_backend(std::move(backend)),
      m_embedded(std::make_shared<RivuImageCache>()),
      m_memory(std::move(memory)) {}

TicketRequestEvidenceImages::~TicketRequestEvidenceImages() = default;

QString TicketRequestEvidenceImages::source(const QVariantMap& attachment, int reloadCount) {
  const auto resolved = TicketRequestEvidenceText::resolve(evidenceAttachmentOf(attachment));
  const auto memory = m_memory.lock();
  if (!resolved || !memory) return {};
  const bool embedded = resolved->kind == TicketRequestEvidenceImageSource::Kind::embedded;
  if (!embedded && !m_backend) return {};
  AsyncMemoryImage image;
  image.id = "ticket-evidence-" + RivuImageCacheBackend::keyFor(resolved->locator) + "-" +
             std::to_string(reloadCount);
  image.refetchable = !embedded;
  const std::string locator = resolved->locator;
  if (embedded) {
    const std::shared_ptr<RivuImageCache> cache = m_embedded;
    image.loadBytes = [cache, locator]() -> QCoro::Task<QByteArray> {
      const std::string bytes = cache->embeddedBytes(locator);
      co_return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
    };
    image.evictBytes = []() -> QCoro::Task<void> { co_return; };
  } else {
    const std::shared_ptr<RivuImageCacheBackend> backend = m_backend;
    image.loadBytes = [backend, locator]() -> QCoro::Task<QByteArray> {
      const std::string bytes = co_await backend->load(locator);
      co_return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
    };
    image.evictBytes = [backend, locator]() -> QCoro::Task<void> {
      co_await backend->evict(locator);
    };
  }
  const QString id = QString::fromStdString(image.id);
  memory->registerImage(std::move(image));
  return QStringLiteral("image://%1/%2").arg(QLatin1String(kMemoryImageProviderId), id);
}

QSize TicketRequestEvidenceImages::decodeSize(const QVariantMap& attachment,
                                              double devicePixelRatio) const {
  const RivuAttachment parsed = evidenceAttachmentOf(attachment);
  return TicketRequestEvidenceText::decodeBounds(parsed.width, parsed.height, devicePixelRatio);
}

}  // namespace trevix
