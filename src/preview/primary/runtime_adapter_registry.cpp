/*
 * Matches a declared surface to the web runtime adapter that serves it. Keys are normalised in the
 * same way when the table is filled and when it is searched, and a clash fails during
 * construction, so a lookup finds one adapter or throws.
 */
#include "preview/primary/runtime_adapter_registry.h"

#include "base/text.h"
#include "models/rivu_preview_surface.h"
#include "preview/adapters/runtime_adapter.h"
#include "preview/adapters/runtime_adapter_exception.h"
#include "preview/web/io_web_runtime_adapter.h"
#include "preview/web/web_runtime_services.h"

namespace trevix {

namespace {
// Storing and finding must both go through here: "flutterWeb" is kept as "flutterweb", which a
// search with the raw key would miss.
std::string registryKey(std::string_view key) {
  return text::toLower(text::trim(key));
}
}  // namespace

RuntimeAdapterRegistry::RuntimeAdapterRegistry(
    const std::vector<std::shared_ptr<RuntimeAdapter>>& adapters) {
  for (const std::shared_ptr<RuntimeAdapter>& adapter : adapters) {
    // emplace leaves an existing entry alone and reports false, so "Web" after " web " throws
    // instead of silently replacing the first adapter.
    if (!m_adapters.emplace(registryKey(adapter->adapterKey()), adapter).second)
      throw RuntimeAdapterException("duplicate_runtime_adapter",
                                    "Every preview runtime adapter must have a unique key.");
  }
}

RuntimeAdapterRegistry RuntimeAdapterRegistry::standard(const WebRuntimeServices& services) {
  return RuntimeAdapterRegistry({WebRuntimeAdapter::create(services, "web"),
                                 WebRuntimeAdapter::create(services, "flutterWeb")});
}

std::shared_ptr<RuntimeAdapter> RuntimeAdapterRegistry::adapterFor(
    const RivuPreviewSurface& surface) const {
  const auto found = m_adapters.find(registryKey(surface.adapterKey));
  if (found == m_adapters.end())
    throw RuntimeAdapterException("runtime_adapter_unavailable",
                                  "Trevix Rivu does not support the " + surface.adapterKey +
                                      " preview runtime on this host.");
  return found->second;
}

}  // namespace trevix
