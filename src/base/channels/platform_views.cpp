/*
 * Maps view types to factories and forwards creation and release to the factory registered at that
 * moment. Created views are not recorded, so the caller must pass release() the same type that
 * create() was given with the id. Ids come from one counter shared by all types.
 */
#include "base/channels/platform_views.h"

#include <utility>

namespace trevix {

void PlatformViews::registerFactory(std::string type, std::optional<PlatformViewFactory> factory) {
  if (!factory || !factory->create) {
    m_factories.erase(type);
    return;
  }
  m_factories.insert_or_assign(std::move(type), std::move(*factory));
}

bool PlatformViews::hasFactory(std::string_view type) const {
  return m_factories.find(type) != m_factories.end();
}

std::optional<PlatformViews::Created> PlatformViews::create(std::string_view type,
                                                            const Value& arguments) {
  const auto found = m_factories.find(type);
  if (found == m_factories.end()) return std::nullopt;
  // The id is used up even if the factory returns null: when id 4 yields no view, the next attempt
  // gets 5.
  const std::int64_t viewId = m_nextViewId++;
  QObject* view = found->second.create(viewId, arguments);
  if (!view) return std::nullopt;
  return Created{viewId, view};
}

void PlatformViews::release(std::string_view type, std::int64_t viewId) {
  const auto found = m_factories.find(type);
  if (found != m_factories.end() && found->second.release) found->second.release(viewId);
}

}  // namespace trevix
