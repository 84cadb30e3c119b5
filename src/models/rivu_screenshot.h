#pragma once

#include "base/enum_names.h"
#include "base/value_fwd.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class FieldPath;

enum class RivuScreenshotStatus { pending, available, failed, notApplicable };

template <>
struct EnumNames<RivuScreenshotStatus> {
  static constexpr std::string_view type = "RivuScreenshotStatus";
  static constexpr std::array<std::string_view, 4> names = {"pending", "available", "failed",
                                                            "notApplicable"};
};

// One screenshot of the running result of a ticket's work, kept in the backend file storage.
struct RivuScreenshot {
  const std::string storagePath{};  // "" when no valid path was found
  const std::string mergeCommit{};
  const std::string capturedAtIso8601{};
  const std::string platform{};
  const std::int64_t viewportWidth = 0;
  const std::int64_t viewportHeight = 0;
  const std::string stateLabel{};

  static RivuScreenshot fromMap(const Value& map);
  static RivuScreenshot fromMap(const Value& map, const FieldPath& path);
  Value toMap() const;

  // Whether this screenshot is usable proof of `commit`.
  bool isValidForCommit(std::string_view commit) const;
};

// Why the screenshots of a review failed.
struct RivuScreenshotFailure {
  const std::string mergeCommit{};
  const std::string failedAtIso8601{};
  const std::string reason{};

  static RivuScreenshotFailure fromMap(const Value& map);
  static RivuScreenshotFailure fromMap(const Value& map, const FieldPath& path);
  Value toMap() const;
};

// The storage paths of review screenshots:
// trevix_rivu/v1/owners/<owner>/review_screenshots/<at least two more segments>.
struct RivuScreenshotStoragePath {
  static constexpr std::string_view kBackendFileStorageHost = "firebasestorage.googleapis.com";

  static bool isValid(std::string_view path);
  // The valid "storagePath" of a screenshot map, else the path derived from its legacy "url";
  // "" when neither gives one.
  static std::string fromMap(const Value& map);
  static std::string fromLegacyDownloadUrl(std::string_view url);
};

struct RivuScreenshotUtils {
  // The screenshots of a review item map that are usable for its "mergeCommit", in order.
  static std::vector<RivuScreenshot> screenshotsForMap(const Value& itemMap);
  // The stored status; `available` without a usable screenshot becomes `failed`.
  static RivuScreenshotStatus statusForMap(const Value& itemMap);
};

}  // namespace trevix
