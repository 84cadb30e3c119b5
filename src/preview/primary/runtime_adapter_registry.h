#pragma once

// Chooses the runtime adapter of a declared surface by its adapter key (trimmed, lower-cased).
// Immutable once built; shared by the runtime service that owns it.

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace trevix {

class RuntimeAdapter;
struct RivuPreviewSurface;
struct WebRuntimeServices;

class RuntimeAdapterRegistry {
 public:
  // Two adapters with one key fail with RuntimeAdapterException "duplicate_runtime_adapter".
  explicit RuntimeAdapterRegistry(const std::vector<std::shared_ptr<RuntimeAdapter>>& adapters);

  // The web runtime adapter under "web" and a second one for the toolkit's web builds.
  static RuntimeAdapterRegistry standard(const WebRuntimeServices& services);

  // Fails with RuntimeAdapterException "runtime_adapter_unavailable".
  std::shared_ptr<RuntimeAdapter> adapterFor(const RivuPreviewSurface& surface) const;

 private:
  std::map<std::string, std::shared_ptr<RuntimeAdapter>> m_adapters;
};

}  // namespace trevix
