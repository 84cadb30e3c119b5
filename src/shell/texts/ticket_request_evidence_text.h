#pragma once

// The rules of a ticket's request evidence, shown by the ticket cards and the chat's proposal
// card: the quoted excerpt, where each image comes from, and the size it is decoded at.

#include "models/rivu_attachment.h"

#include <QtCore/QSize>

#include <optional>
#include <string>
#include <vector>

namespace trevix {

struct TicketRequestEvidenceImageSource {
  enum class Kind { embedded, remote };
  Kind kind = Kind::remote;
  // The trimmed locator: a data address, or an http(s) address with a host.
  std::string locator;
  friend bool operator==(const TicketRequestEvidenceImageSource&,
                         const TicketRequestEvidenceImageSource&) = default;
};

struct TicketRequestEvidenceText {
  static constexpr int kThumbnailSize = 40;
  static constexpr int kSpacing = 6;

  // The excerpt between typographic quotes, then " — <author>" when there is an author; empty
  // when the trimmed excerpt is.
  static std::string excerpt(const std::optional<std::string>& excerpt,
                             const std::optional<std::string>& author);
  // Whether the evidence shows anything.
  static bool isEmpty(const std::vector<RivuAttachment>& images,
                      const std::optional<std::string>& excerpt);

  // The transfer locator first, then the url.
  static std::optional<TicketRequestEvidenceImageSource> resolve(const RivuAttachment& attachment);
  static std::optional<TicketRequestEvidenceImageSource> resolveLocator(const std::string& text);

  // The bounds a thumbnail decodes its image within, in physical pixels: the shorter side
  // covers the square, the longer one is free (0).
  static QSize decodeBounds(const std::optional<std::int64_t>& width,
                            const std::optional<std::int64_t>& height, double devicePixelRatio);
};

}  // namespace trevix
