#pragma once

#include "models/rivu_attachment.h"

#include <optional>
#include <string>
#include <string_view>

namespace trevix {

// Where a message image's bytes come from.
struct AttachmentImageSource {
  enum class Kind {
    // A data URI, decoded from the text itself.
    embedded,
    // An immutable attachment, loaded and kept by the account's image cache.
    cached,
    // A markdown image on a public https host, fetched as it is shown.
    network,
  };
  Kind kind = Kind::embedded;
  std::string address;
  friend bool operator==(const AttachmentImageSource&, const AttachmentImageSource&) = default;
};

struct AttachmentImageProvider {
  // The transfer locator first, then the url; both as immutable attachments.
  static std::optional<AttachmentImageSource> resolve(const RivuAttachment& attachment);
  // None for anything that is not a data URI or an http(s) address with a host. A markdown image
  // (not immutable) loads only from https on a public host: an address in a message must not
  // probe the viewer's network or report that the message was read.
  static std::optional<AttachmentImageSource> resolveLocator(std::string_view locator,
                                                             bool immutableAttachment);
  // https, with a host name or address that is not loopback, link-local, private, multicast or
  // otherwise reserved.
  static bool isPublicHttpsAddress(std::string_view address);
};

}  // namespace trevix
