#pragma once

// What the preview runtime service hands a runtime adapter for one run: the declared surface,
// the preview instance, where its source and its own folder are, whether it runs inside the
// main checkout itself, the project's extra environment and the public address, when published.

#include "models/rivu_preview_instance.h"
#include "models/rivu_preview_surface.h"

#include <map>
#include <optional>
#include <string>

namespace trevix {

struct RuntimeAdapterContext {
  RivuPreviewSurface surface{};
  RivuPreviewInstance instance{};
  // Absolute: the integrated main checkout, or the checkout a snapshot is taken from.
  std::string sourceDirectory{};
  // Absolute and app-managed: the run's log, fingerprints, snapshot and relocated outputs.
  std::string runtimeDirectory{};
  // True: the runtime runs in the source folder, checked out at the instance's revision; false:
  // in a snapshot of that revision inside the runtime folder.
  bool usesMainCheckout = true;
  // For each variable the surface declares, the application's own value when it has one.
  std::map<std::string, std::string> environment{};
  std::optional<std::string> publicUri{};
};

}  // namespace trevix
