#pragma once

// The state of one preview address obtained asynchronously (a phone link, the fullscreen
// preview's embedded address, a browser's address): created once and shared, refreshed on
// request, stopped, with the opening phase and the last failure's text. Neither creation nor
// stop lets a failure escape: both record its text. Runs on the UI event loop.

#include "base/async/future.h"
#include "base/async/listenable.h"

#include <optional>
#include <string>

namespace trevix {

class PreviewLinkProvider : public Listenable {
 public:
  ~PreviewLinkProvider() override = default;

  virtual bool busy() const = 0;
  virtual bool failed() const = 0;
  virtual const std::optional<std::string>& link() const = 0;
  virtual const std::optional<std::string>& phase() const = 0;
  virtual const std::optional<std::string>& failureMessage() const = 0;

  // The link, or none when the creation failed or the provider was disposed.
  virtual Future<std::optional<std::string>> create(bool refresh = false) = 0;
  // Completes when the stop (if any) ended; never fails.
  virtual Future<void> stop() = 0;
  virtual void dispose() = 0;
};

}  // namespace trevix
