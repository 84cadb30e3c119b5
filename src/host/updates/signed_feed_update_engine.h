#pragma once

// The program's own update engine. A check reads the signed feed (a JSON document with a detached
// Ed25519 signature over its bytes at the feed's address plus ".sig"), offers the newest release
// of an allowed channel above this build, and, when told to, downloads its archive through the
// bounded HTTP client into the install root's staging folder, checks its length and signature,
// extracts it into a new versioned folder under "releases/" and switches the "current" link to
// it atomically. Installing now asks the program to relaunch the new release by its absolute
// path; installing on quit switches the link as the program quits.
//
// Lifetime: owned by the update service; its sessions hold its state weakly and end quietly when
// the engine is gone. The driver and the clock must outlive it. Runs on the GUI thread's loop.

#include "updates/update_engine.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class Clock;

class SignedFeedUpdateEngine final : public UpdateEngine {
 public:
  struct Settings {
    Clock* clock = nullptr;
    std::string feedUrl;
    std::string publicKey;  // raw 32 bytes
    std::int64_t currentBuild = 0;
    // Where installed releases live; none when this process does not run from one.
    std::optional<std::filesystem::path> installRoot;
    // Ends the program through its quit handshake and starts `program` after it.
    std::function<void(std::filesystem::path program)> relaunch{};
    // The program's file name inside a release folder.
    std::string programName = "trevix-rivu";
  };

  SignedFeedUpdateEngine(Settings settings, std::shared_ptr<TrevixRivuUpdateUserDriver> driver,
                         AllowedChannels allowedChannels);
  ~SignedFeedUpdateEngine() override;

  void start() override;
  void clearStoredFeedUrl() override {}
  std::optional<std::string> feedUrl() const override;
  bool canCheckForUpdates() const override;
  bool sessionInProgress() const override;
  bool automaticallyChecksForUpdates() const override { return false; }
  bool automaticallyDownloadsUpdates() const override { return false; }
  void checkForUpdates() override;
  void resetUpdateCycleAfterDelay() override {}
  // What the program's quit does: makes a release left to install on quit current. The release's
  // version when one was switched to.
  std::optional<std::string> installOnQuitNow();

  struct State;

 private:
  std::shared_ptr<State> m_state;
};

// Makes the release left to install on quit current, once.
std::optional<std::string> installPendingRelease(SignedFeedUpdateEngine::State& state);

// Points "<root>/current" at "releases/<version>" in one rename.
void switchCurrentRelease(const std::filesystem::path& root, const std::string& version);

}  // namespace trevix
