#pragma once

// The update engine the service drives, in place of a platform update framework: it reads the
// signed feed, downloads, verifies, installs and relaunches, and tells its user driver every
// step. The service makes one per activation and keeps it for the run.
//
// Lifetime: owned by the update service; it holds its driver. Runs on the GUI thread's loop.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace trevix {

class TrevixRivuUpdateUserDriver;

class UpdateEngine {
 public:
  virtual ~UpdateEngine() = default;
  // Throws trevix::Error with a sentence when the engine cannot start.
  virtual void start() = 0;
  // Forgets a feed address stored outside the build.
  virtual void clearStoredFeedUrl() = 0;
  virtual std::optional<std::string> feedUrl() const = 0;
  virtual bool canCheckForUpdates() const = 0;
  virtual bool sessionInProgress() const = 0;
  virtual bool automaticallyChecksForUpdates() const = 0;
  virtual bool automaticallyDownloadsUpdates() const = 0;
  virtual void checkForUpdates() = 0;
  virtual void resetUpdateCycleAfterDelay() = 0;
};

// The channels besides stable whose releases the engine may offer.
using AllowedChannels = std::function<std::set<std::string>()>;

using UpdateEngineFactory = std::function<std::unique_ptr<UpdateEngine>(
    std::shared_ptr<TrevixRivuUpdateUserDriver> driver, AllowedChannels allowedChannels)>;

}  // namespace trevix
