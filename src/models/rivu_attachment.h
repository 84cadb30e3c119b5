#pragma once

#include "base/enum_names.h"
#include "base/value_fwd.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class FieldPath;

enum class RivuAttachmentKind { image, video, file };

template <>
struct EnumNames<RivuAttachmentKind> {
  static constexpr std::string_view type = "RivuAttachmentKind";
  static constexpr std::array<std::string_view, 3> names = {"image", "video", "file"};
};

// The retention classes of an attachment's bytes.
struct RivuAttachmentRetention {
  static constexpr std::string_view ephemeralInput = "ephemeralInput";
  static constexpr std::string_view durableEvidence = "durableEvidence";

  // The trimmed value when it is one of the two, else "ephemeralInput".
  static std::string normalize(const std::optional<std::string>& value);
};

// Where the attachment's bytes can be had.
struct RivuAttachmentAvailability {
  static constexpr std::string_view transferReady = "transferReady";
  static constexpr std::string_view readyOnHost = "readyOnHost";
  static constexpr std::string_view consumed = "consumed";
  static constexpr std::string_view evicted = "evicted";
  static constexpr std::string_view unavailable = "unavailable";

  // The trimmed value when it is one of the five, else "transferReady" when there is a transfer
  // locator and "unavailable" when there is none.
  static std::string normalize(const std::optional<std::string>& value, bool hasTransferLocator);
};

// A file attached to a message, a ticket or a ticket draft.
struct RivuAttachment {
  const std::string id{};
  const std::string url{};
  const std::string name{};
  const std::string mimeType{};
  const RivuAttachmentKind kind = RivuAttachmentKind::file;
  const std::optional<std::int64_t> width{};
  const std::optional<std::int64_t> height{};
  const std::optional<std::int64_t> durationMilliseconds{};
  const std::optional<std::int64_t> byteCount{};
  const std::optional<std::string> checksumSha256{};
  const std::optional<std::string> availability{};
  const std::optional<std::string> retention{};
  const std::optional<std::string> transferLocator{};
  const std::optional<std::string> ownerHostId{};
  const std::optional<std::string> ownerHostSessionId{};
  const std::optional<std::string> hostAcknowledgedAtIso8601{};

  static RivuAttachment fromMap(const Value& map);
  static RivuAttachment fromMap(const Value& map, const FieldPath& path);
  // Any value: a map that decodes gives the attachment, anything else absent.
  static std::optional<RivuAttachment> tryFromObject(const Value& value);
  Value toMap() const;

  std::optional<std::string> resolvedTransferLocator() const;
  std::string resolvedRetention() const;
  std::string resolvedAvailability() const;
  std::optional<std::string> resolvedChecksumSha256() const;
  bool isEphemeralInput() const;
};

// The image attachments of a list, in order (requests keep only their images).
std::vector<RivuAttachment> imageAttachments(std::vector<RivuAttachment> attachments);

}  // namespace trevix
