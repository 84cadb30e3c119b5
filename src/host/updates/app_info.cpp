/*
 * Reports the values compiled into the program through macros, with fallbacks for a build that
 * defines none, and works out at run time whether the program sits in an installed release. The
 * map and the production feed address are fixed at build time; the install root is read from the
 * disk at each call.
 */
#include "updates/app_info.h"

#include <QtCore/QCoreApplication>

#include <system_error>

#ifndef TREVIX_RIVU_VERSION
#define TREVIX_RIVU_VERSION ""
#endif
#ifndef TREVIX_RIVU_BUILD_NUMBER
#define TREVIX_RIVU_BUILD_NUMBER ""
#endif
#ifndef TREVIX_RIVU_UPDATE_CHANNEL
#define TREVIX_RIVU_UPDATE_CHANNEL "stable"
#endif
#ifndef TREVIX_RIVU_UPDATE_FEED_URL
#define TREVIX_RIVU_UPDATE_FEED_URL ""
#endif
#ifndef TREVIX_RIVU_PRODUCTION_FEED_URL
#define TREVIX_RIVU_PRODUCTION_FEED_URL ""
#endif
#ifndef TREVIX_RIVU_UPDATE_PUBLIC_ED_KEY
// Spelled exactly like kUnconfiguredPublicEdKey in the header; change both together.
#define TREVIX_RIVU_UPDATE_PUBLIC_ED_KEY "TREVIX_RIVU_UPDATE_PUBLIC_ED_KEY_NOT_CONFIGURED"
#endif

namespace trevix {

namespace {

class BuildAppInfo final : public AppInfo {
 public:
  Value info() const override {
    Value info = Value::object();
    info[app_info_key::kUpdateChannel] = TREVIX_RIVU_UPDATE_CHANNEL;
    info[app_info_key::kShortVersion] = TREVIX_RIVU_VERSION;
    info[app_info_key::kVersion] = TREVIX_RIVU_BUILD_NUMBER;
    info[app_info_key::kFeedUrl] = TREVIX_RIVU_UPDATE_FEED_URL;
    info[app_info_key::kPublicEdKey] = TREVIX_RIVU_UPDATE_PUBLIC_ED_KEY;
    info[app_info_key::kRequireSignedFeed] = true;
    info[app_info_key::kVerifyBeforeExtraction] = true;
    info[app_info_key::kSignedFeedFailureExpiration] = 0;
    return info;
  }

  std::string productionFeedUrl() const override { return TREVIX_RIVU_PRODUCTION_FEED_URL; }

  // An installed release runs from "<root>/releases/<build>/", with "<root>/current" beside.
  std::optional<std::filesystem::path> installRoot() const override {
    // applicationDirPath needs a live application object, so without one there is no root.
    if (!QCoreApplication::instance()) return std::nullopt;
    const std::filesystem::path release(QCoreApplication::applicationDirPath().toStdString());
    // For a program in "/opt/t/releases/42", the parent is "/opt/t/releases" and the root
    // "/opt/t".
    const std::filesystem::path releases = release.parent_path();
    if (releases.filename() != "releases") return std::nullopt;
    const std::filesystem::path root = releases.parent_path();
    std::error_code error;
    // With the error code, a missing or unreadable "current" gives false instead of throwing.
    if (!std::filesystem::is_symlink(root / "current", error)) return std::nullopt;
    return root;
  }
};

}  // namespace

std::shared_ptr<AppInfo> buildAppInfo() {
  return std::make_shared<BuildAppInfo>();
}

}  // namespace trevix
