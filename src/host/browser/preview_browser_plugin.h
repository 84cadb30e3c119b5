#pragma once

// The preview browser's entry point on the main engine: the channel "velmora/preview-browser"
// that tells the library whether the embedded browser is there and where its storage lives.
//
// Lifetime: the handler keeps nothing; it stays registered for as long as the hub lives.

#include <string>

namespace trevix {

class ChannelHub;

class PreviewBrowserPlugin {
 public:
  PreviewBrowserPlugin() = delete;

  static constexpr const char* kChannel = "velmora/preview-browser";

  // Answers "available" (true) and "supportDirectory" on `hub`; any other method is not
  // implemented.
  static void registerOn(ChannelHub& hub);

  // The application's own support folder, its parent created when missing and the folder itself
  // not; throws ChannelError "storage" when there is none to be had.
  static std::string supportDirectory();
};

}  // namespace trevix
