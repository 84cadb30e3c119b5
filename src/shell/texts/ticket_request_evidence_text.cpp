/*
 * Turns the optional, untrimmed fields of a ticket's evidence into what a card can draw. The
 * functions share no state and can be called in any order. Blank input counts as absent
 * throughout, so isEmpty() and excerpt() agree on what is worth showing. For images, resolve()
 * picks an address through resolveLocator(), and decodeBounds() separately gives the decode size.
 */
#include "shell/texts/ticket_request_evidence_text.h"

#include "base/text.h"

#include <QtCore/QUrl>

#include <cmath>

namespace trevix {

std::string TicketRequestEvidenceText::excerpt(const std::optional<std::string>& excerpt,
                                               const std::optional<std::string>& author) {
  const std::string quoted = text::trim(excerpt.value_or(""));
  if (quoted.empty()) return {};
  std::string out = "\u201C" + quoted + "\u201D";
  const std::string by = text::trim(author.value_or(""));
  if (!by.empty()) out += " \u2014 " + by;
  return out;
}

bool TicketRequestEvidenceText::isEmpty(const std::vector<RivuAttachment>& images,
                                        const std::optional<std::string>& excerptText) {
  return images.empty() && text::trim(excerptText.value_or("")).empty();
}

std::optional<TicketRequestEvidenceImageSource> TicketRequestEvidenceText::resolve(
    const RivuAttachment& attachment) {
  if (const auto locator = attachment.resolvedTransferLocator()) {
    // A transfer locator that resolveLocator() rejects does not end the search: the attachment's
    // url still gets its turn.
    if (auto source = resolveLocator(*locator)) return source;
  }
  return resolveLocator(attachment.url);
}

std::optional<TicketRequestEvidenceImageSource> TicketRequestEvidenceText::resolveLocator(
    const std::string& raw) {
  const std::string locator = text::trim(raw);
  if (locator.empty()) return std::nullopt;
  // StrictMode makes QUrl refuse a malformed address instead of repairing it, so the unchanged
  // text in `locator` is what was checked.
  const QUrl url(QString::fromStdString(locator), QUrl::StrictMode);
  if (!url.isValid()) return std::nullopt;
  const QString scheme = url.scheme().toLower();
  if (scheme == QLatin1String("data")) {
    return TicketRequestEvidenceImageSource{.kind = TicketRequestEvidenceImageSource::Kind::embedded,
                                            .locator = locator};
  }
  if ((scheme == QLatin1String("https") || scheme == QLatin1String("http")) && !url.host().isEmpty()) {
    return TicketRequestEvidenceImageSource{.kind = TicketRequestEvidenceImageSource::Kind::remote,
                                            .locator = locator};
  }
  return std::nullopt;
}

QSize TicketRequestEvidenceText::decodeBounds(const std::optional<std::int64_t>& width,
                                              const std::optional<std::int64_t>& height,
                                              double devicePixelRatio) {
  // Rounding up keeps the thumbnail covered at fractional ratios: 1.33 gives 53.2, so 54 pixels.
  const int target = static_cast<int>(std::ceil(devicePixelRatio * kThumbnailSize));
  if (!width || !height || *width < 1 || *height < 1) return {target, target};
  // An 800 by 400 image at ratio 2 gives {0, 80}: height 80, and width 160 if the proportions are
  // kept.
  if (*width > *height) return {0, target};
  if (*height > *width) return {target, 0};
  return {target, target};
}

}  // namespace trevix
