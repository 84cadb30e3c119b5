#pragma once

// Two rules about the browser build of a UI-toolkit web surface: whether it runs an optimised
// release build, and the check that such a build really serves its compiled scripts (the
// bootstrap script and each main script it names at the same origin).
//
// Lifetime: stateless; the HTTP client is the caller's and must outlive the call it awaits.

#include "base/time.h"

#include <qcoro/qcorotask.h>

#include <string>

namespace trevix {

class HttpClient;
struct RivuPreviewSurface;

class AppWebBuild {
 public:
  static constexpr const char* kAssetsMissing = "flutter_web_assets_missing";

  // The toolkit's web build without declared arguments (the default line builds in release
  // mode), or with arguments that ask for "--release".
  static bool isRelease(const RivuPreviewSurface& surface);

  // Fetches "flutter_bootstrap.js" at `baseUri` and every main script it names on the same
  // origin, without following redirects, each step within `limit`. A missing or wrong asset
  // fails with kAssetsMissing; a time-out or a network failure passes through as it is.
  static QCoro::Task<void> verifyAssets(HttpClient& client, std::string baseUri, Duration limit);
};

}  // namespace trevix
