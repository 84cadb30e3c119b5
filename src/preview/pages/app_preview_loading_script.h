#pragma once

// The loading overlay for pages of the toolkit's web build, which draw nothing until their first
// frame: the loading page in a shadow root over the whole viewport, its progress from the
// module loader, a failure when a script does not load, a stall after 60 s, and its removal at
// the first frame.

#include <string>

namespace trevix {

class AppPreviewLoadingScript {
 public:
  AppPreviewLoadingScript() = delete;

  // User texts are resolved when it is made.
  static std::string source();
};

}  // namespace trevix
