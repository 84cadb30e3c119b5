#pragma once

// What the program's build says about itself: its version and build number, its update channel
// and its update feed policy (feed address, the feed's Ed25519 public key, and the signed-feed
// rules), set by CMake at build time. Tests replace it with their own values.

#include "base/value.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

// The keys of the build's information map.
namespace app_info_key {
inline constexpr const char* kUpdateChannel = "TrevixRivuUpdateChannel";
inline constexpr const char* kShortVersion = "CFBundleShortVersionString";
inline constexpr const char* kVersion = "CFBundleVersion";
inline constexpr const char* kFeedUrl = "UpdateFeedURL";
inline constexpr const char* kPublicEdKey = "UpdatePublicEDKey";
inline constexpr const char* kRequireSignedFeed = "UpdateRequireSignedFeed";
inline constexpr const char* kVerifyBeforeExtraction = "UpdateVerifyBeforeExtraction";
inline constexpr const char* kSignedFeedFailureExpiration =
    "UpdateSignedFeedFailureExpirationInterval";
}  // namespace app_info_key

// The placeholder a build carries until a real key is configured.
inline constexpr const char* kUnconfiguredPublicEdKey =
    "TREVIX_RIVU_UPDATE_PUBLIC_ED_KEY_NOT_CONFIGURED";

class AppInfo {
 public:
  virtual ~AppInfo() = default;
  // The information map (keys above); values of any type, absent when the build has none.
  virtual Value info() const = 0;
  // The production https feed address the feed URL must equal.
  virtual std::string productionFeedUrl() const = 0;
  // The install root of installed releases, when this process runs from one.
  virtual std::optional<std::filesystem::path> installRoot() const = 0;
};

// The build's own values, from CMake.
std::shared_ptr<AppInfo> buildAppInfo();

}  // namespace trevix
