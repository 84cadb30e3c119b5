/*
 * Turns image bytes or an embedded data URL into a pending attachment, and a pending attachment
 * into the form a message can show before upload. Picked bytes are hashed for their id and have
 * their size read from the image header, while an embedded attachment keeps the id and size it
 * came with. The bytes sit behind one shared pointer that copies of the attachment reuse. The
 * outgoing forms accept a null buffer and treat it as empty.
 */
#include "chat/conversation/pending_attachment.h"

#include "base/crypto.h"
#include "base/error.h"
#include "base/text.h"

#include <QtCore/QBuffer>
#include <QtCore/QByteArray>
#include <QtGui/QImageReader>

#include <cstdint>

namespace trevix {

namespace {

struct ParsedDataUrl {
  std::string mimeType;
  std::string bytes;
};

// "data:[<type>][;<parameter>...][;base64],<payload>"; none when it does not parse.
std::optional<ParsedDataUrl> parsePendingDataUrl(std::string_view url) {
  constexpr std::string_view scheme = "data:";
  if (!url.starts_with(scheme)) return std::nullopt;
  const std::size_t comma = url.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const std::string_view header = url.substr(scheme.size(), comma - scheme.size());
  const std::string_view payload = url.substr(comma + 1);
  constexpr std::string_view base64Marker = ";base64";
  // The marker counts only at the end of the header. For "data:image/png;base64,AAAA" the header
  // is "image/png;base64", which gives the type "image/png" and a base64 payload.
  const bool base64 = header.ends_with(base64Marker);
  // Without a semicolon the search yields npos and the whole header is the type, which may be
  // empty.
  const std::string_view type = header.substr(0, header.find(';'));
  ParsedDataUrl parsed{.mimeType = std::string(type)};
  if (base64) {
    try {
      parsed.bytes = base64Decode(payload);
    } catch (const Error&) {
      return std::nullopt;
    }
  } else {
    // A payload without the marker is percent-encoded text: "a%20b" becomes "a b".
    parsed.bytes =
        QByteArray::fromPercentEncoding(QByteArray(payload.data(), static_cast<qsizetype>(payload.size())))
            .toStdString();
  }
  return parsed;
}

}  // namespace

QCoro::Task<PendingAttachment> PendingAttachment::fromImageBytes(std::string bytes,
                                                                 std::string mimeType,
                                                                 std::string name) {
  auto shared = std::make_shared<const std::string>(std::move(bytes));
  // The id depends on the bytes alone, so the same image picked twice gets the same id whatever
  // its name or type. It is computed before `shared` is moved into the result.
  const std::string id = "attachment-" + sha256Hex(*shared);
  const std::optional<Dimensions> size = co_await decodeImageDimensions(shared);
  co_return PendingAttachment{
      .name = std::move(name),
      .mimeType = std::move(mimeType),
      .bytes = std::move(shared),
      .id = id,
      .width = size ? std::optional(size->width) : std::nullopt,
      .height = size ? std::optional(size->height) : std::nullopt,
  };
}

QCoro::Task<std::optional<PendingAttachment::Dimensions>> PendingAttachment::decodeImageDimensions(
    std::shared_ptr<const std::string> bytes) {
  if (!bytes || bytes->empty()) co_return std::nullopt;
  // Only the header is read: the size needs no decoded pixels.
  QByteArray data = QByteArray::fromRawData(bytes->data(), static_cast<qsizetype>(bytes->size()));
  // `data` is only a view of the caller's bytes. The shared pointer held as this coroutine's
  // parameter keeps them alive while the reader works.
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  const QSize size = reader.size();
  // Covers an unreadable header as well as a zero width or height, so a returned size has both
  // sides at least 1.
  if (!size.isValid() || size.isEmpty()) co_return std::nullopt;
  co_return Dimensions{.width = size.width(), .height = size.height()};
}

// Gives nothing when the data URL does not parse or decodes to no bytes, so a result from here has
// a non-empty buffer.
std::optional<PendingAttachment> PendingAttachment::fromEmbeddedAttachment(
    const RivuAttachment& attachment) {
  const std::string locator = text::trim(attachment.resolvedTransferLocator().value_or(""));
  if (!locator.starts_with("data:")) return std::nullopt;
  std::optional<ParsedDataUrl> parsed = parsePendingDataUrl(locator);
  if (!parsed || parsed->bytes.empty()) return std::nullopt;
  // A stored size of 0 or less is treated as unknown instead of being passed on.
  const auto positive = [](const std::optional<std::int64_t>& value) {
    return value && *value >= 1 ? value : std::nullopt;
  };
  // The attachment's own type wins, and the one in the URL fills in only when that is blank. The
  // decoded bytes are moved out of `parsed`, so nothing after this may read them.
  return PendingAttachment{
      .name = attachment.name,
      .mimeType = text::isBlank(attachment.mimeType) ? parsed->mimeType : attachment.mimeType,
      .bytes = std::make_shared<const std::string>(std::move(parsed->bytes)),
      .id = attachment.id,
      .width = positive(attachment.width),
      .height = positive(attachment.height),
  };
}

std::string PendingAttachment::dataUrl() const {
  return "data:" + mimeType + ";base64," + base64Encode(bytes ? *bytes : std::string());
}

RivuAttachment PendingAttachment::optimisticAttachment() const {
  std::string attachmentId = text::trim(id);
  if (attachmentId.empty()) {
    // The buffer's identity: fixed for this buffer, shared by every copy of this attachment.
    attachmentId = "pending-attachment-" +
                   std::to_string(reinterpret_cast<std::uintptr_t>(bytes.get()));
  }
  // Holds the full image in base64, about a third larger than the bytes, and the result carries it
  // twice, as url and as transfer locator.
  const std::string url = dataUrl();
  return RivuAttachment{
      .id = std::move(attachmentId),
      .url = url,
      .name = name,
      .mimeType = mimeType,
      .kind = RivuAttachmentKind::image,
      .width = width,
      .height = height,
      .byteCount = static_cast<std::int64_t>(bytes ? bytes->size() : 0),
      .checksumSha256 = sha256Hex(bytes ? *bytes : std::string()),
      .availability = std::string(RivuAttachmentAvailability::transferReady),
      .retention = std::string(RivuAttachmentRetention::ephemeralInput),
      .transferLocator = url,
  };
}

}  // namespace trevix
