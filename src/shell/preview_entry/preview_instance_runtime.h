#pragma once

// What the shell asks of a resident preview window's runtime (the preview engine's own object,
// made by the preview subsystem): its configuration, its workspace gateway, holding back its
// ready report, and its engine's inspection extensions. Also the entry argument's reading, which
// that runtime's start performs with these exact failures.
//
// Lifetime: the runtime is held by std::shared_ptr by the preview engine that made it; the views
// it shows borrow it and are disposed before it. Runs on the preview engine's loop.

#include "base/async/future.h"
#include "base/async/listenable.h"
#include "base/value.h"
#include "shell/preview_entry/preview_instance_configuration.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QObject;

namespace trevix {

class InspectionExtensions;
class RivuGateway;

// The preview entry point's one argument, a JSON object text.
struct PreviewEntryArguments {
  static constexpr const char* kMissing = "Preview entrypoint arguments are missing.";
  static constexpr const char* kInvalid = "Preview entrypoint payload is invalid.";

  // Its "configuration" member, or the whole object when that member is not an object.
  Value configuration;
  std::int64_t revision = 1;

  // Fails "invalid-argument" with kMissing for no argument, kInvalid for one that is not a JSON
  // object.
  static PreviewEntryArguments parse(const std::vector<std::string>& arguments);
};

class PreviewInstanceRuntime : public Listenable {
 public:
  virtual QCoro::Task<void> start(std::vector<std::string> arguments) = 0;
  virtual const std::optional<PreviewInstanceConfiguration>& configuration() const = 0;
  // The preview's workspace gateway, made once; null when making it failed (the runtime records
  // that failure itself).
  virtual std::shared_ptr<RivuGateway> ensureTrevixRivuGateway() = 0;
  // The ready report to the native window also waits for `future`.
  virtual void deferReadyUntil(Future<void> future) = 0;
  // The preview engine's developer inspection extensions.
  virtual std::shared_ptr<InspectionExtensions> inspectionExtensions() const = 0;
};

// What the runtime asks the application for: the view to show inside the preview window's frame.
class PreviewAppIntegrations {
 public:
  virtual ~PreviewAppIntegrations() = default;
  virtual std::unique_ptr<QObject> projectContent(
      std::shared_ptr<PreviewInstanceRuntime> runtime) = 0;
};

}  // namespace trevix
