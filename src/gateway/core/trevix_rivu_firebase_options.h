#pragma once

#include <string>

namespace trevix {

// The fixed options of the one backend project the application talks to: part of the build's
// configuration, nothing the user enters.
struct TrevixRivuFirebaseOptions {
  std::string apiKey;
  std::string appId;
  std::string messagingSenderId;
  std::string projectId;
  std::string databaseUrl;
  std::string storageBucket;
  std::string bundleId;

  // The same options on every platform.
  static TrevixRivuFirebaseOptions currentPlatform();
};

}  // namespace trevix
