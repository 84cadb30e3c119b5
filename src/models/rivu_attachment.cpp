/*
 * Decodes attachments from maps, derives usable values from their loosely kept texts, and writes
 * them back in normalized form. Reading keeps the optional texts as the reader gives them;
 * trimming, defaults and the checksum test come later, in the resolved methods. toMap goes through
 * those methods, so decoding and encoding again can change a map. Availability depends on the
 * transfer locator, which in turn falls back to the URL.
 */
#include "models/rivu_attachment.h"

#include "base/field_reader.h"
#include "base/field_writer.h"
#include "base/text.h"

#include <algorithm>

namespace trevix {

namespace {

// Makes text of whitespace alone count as absent, so callers need to test only for presence.
std::optional<std::string> trimmedNonEmpty(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string trimmed = text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Upper-case digits fail here, so the caller lowers the text first. The length is that of 32 bytes
// at two hex digits each.
bool isLowerHexSha256(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

// Trims but does not fold case: " durableEvidence " keeps its class, while "DurableEvidence"
// becomes "ephemeralInput".
std::string RivuAttachmentRetention::normalize(const std::optional<std::string>& value) {
  std::string trimmed = value ? text::trim(*value) : std::string();
  if (trimmed == ephemeralInput || trimmed == durableEvidence) return trimmed;
  return std::string(ephemeralInput);
}

std::string RivuAttachmentAvailability::normalize(const std::optional<std::string>& value,
                                                  bool hasTransferLocator) {
  std::string trimmed = value ? text::trim(*value) : std::string();
  // A known value wins over the locator flag: "evicted" stays "evicted" even when a locator
  // exists. The flag decides only for absent, blank or unknown text.
  for (std::string_view known : {transferReady, readyOnHost, consumed, evicted, unavailable}) {
    if (trimmed == known) return trimmed;
  }
  return std::string(hasTransferLocator ? transferReady : unavailable);
}

RivuAttachment RivuAttachment::fromMap(const Value& map) {
  return fromMap(map, ValuePath("attachment"));
}

RivuAttachment RivuAttachment::fromMap(const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  return RivuAttachment{
      .id = r.lenientText("id"),
      .url = r.lenientText("url"),
      .name = r.lenientText("name"),
      .mimeType = r.lenientText("mimeType"),
      .kind = r.enumByName("kind", RivuAttachmentKind::file),
      .width = r.positiveInteger("width"),
      .height = r.positiveInteger("height"),
      .durationMilliseconds = r.nonNegativeInteger("durationMilliseconds"),
      .byteCount = r.positiveInteger("byteCount"),
      .checksumSha256 = r.optionalText("checksumSha256"),
      .availability = r.optionalText("availability"),
      .retention = r.optionalText("retention"),
      .transferLocator = r.optionalText("transferLocator"),
      .ownerHostId = r.optionalText("ownerHostId"),
      .ownerHostSessionId = r.optionalText("ownerHostSessionId"),
      .hostAcknowledgedAtIso8601 = r.optionalTime("hostAcknowledgedAtIso8601"),
  };
}

std::optional<RivuAttachment> RivuAttachment::tryFromObject(const Value& value) {
  return tryDecode<RivuAttachment>(value);
}

Value RivuAttachment::toMap() const {
  // A record can also be built directly, without the readers that fromMap uses, so the ranges are
  // applied again on writing: a width of 0 is passed on as absent.
  auto positive = [](const std::optional<std::int64_t>& v) {
    return v && *v >= 1 ? v : std::nullopt;
  };
  // Zero is a valid duration, unlike a zero size: 0 is kept and -1 becomes absent.
  auto nonNegative = [](const std::optional<std::int64_t>& v) {
    return v && *v >= 0 ? v : std::nullopt;
  };
  return FieldWriter(16)
      .text("id", id)
      .text("url", url)
      .text("name", name)
      .text("mimeType", mimeType)
      .enumName("kind", kind)
      .integerIfPresent("width", positive(width))
      .integerIfPresent("height", positive(height))
      .integerIfPresent("durationMilliseconds", nonNegative(durationMilliseconds))
      .integerIfPresent("byteCount", positive(byteCount))
      .textIfPresent("checksumSha256", resolvedChecksumSha256())
      .text("availability", resolvedAvailability())
      .text("retention", resolvedRetention())
      .textIfPresent("transferLocator", resolvedTransferLocator())
      .textIfPresent("ownerHostId", trimmedNonEmpty(ownerHostId))
      .textIfPresent("ownerHostSessionId", trimmedNonEmpty(ownerHostSessionId))
      .textIfPresent("hostAcknowledgedAtIso8601", trimmedNonEmpty(hostAcknowledgedAtIso8601))
      .take();
}

// A blank locator does not hide the URL: "  " with the URL "u1" gives "u1". The result is absent
// only when both are blank or missing.
std::optional<std::string> RivuAttachment::resolvedTransferLocator() const {
  if (auto locator = trimmedNonEmpty(transferLocator)) return locator;
  return trimmedNonEmpty(url);
}

std::string RivuAttachment::resolvedRetention() const {
  return RivuAttachmentRetention::normalize(retention);
}

// Passes the resolved locator, not the raw member, so an attachment with just a URL and no known
// availability counts as "transferReady".
std::string RivuAttachment::resolvedAvailability() const {
  return RivuAttachmentAvailability::normalize(availability, resolvedTransferLocator().has_value());
}

// A malformed checksum counts as absent instead of failing: 64 upper-case hex digits come back in
// lower case, while 63 digits give nothing.
std::optional<std::string> RivuAttachment::resolvedChecksumSha256() const {
  if (!checksumSha256) return std::nullopt;
  std::string normalized = text::toLower(text::trim(*checksumSha256));
  if (!isLowerHexSha256(normalized)) return std::nullopt;
  return normalized;
}

// Also true for an absent or unknown retention, because normalization turns both into this class.
bool RivuAttachment::isEphemeralInput() const {
  return resolvedRetention() == RivuAttachmentRetention::ephemeralInput;
}

std::vector<RivuAttachment> imageAttachments(std::vector<RivuAttachment> attachments) {
  std::vector<RivuAttachment> images;
  images.reserve(attachments.size());
  for (RivuAttachment& attachment : attachments) {
    if (attachment.kind == RivuAttachmentKind::image) images.push_back(std::move(attachment));
  }
  return images;
}

}  // namespace trevix
