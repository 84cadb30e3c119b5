#pragma once

// The native views that the library embeds in its own screens: the native side registers a
// factory per view type; the library asks for a view of a type with its creation arguments and
// gets the view's identifier (which names its per-view channels) and the view itself (a Qt Quick
// item in practice), which it places and sizes in its scene. Releasing the identifier drops the
// native view.
//
// Lifetime: one per hub, on the hub's thread. The factory owns what it made until it is released
// or the factory goes; the library never deletes a view itself.

#include "base/value.h"

#include <QtCore/QObject>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace trevix {

struct PlatformViewFactory {
  std::function<QObject*(std::int64_t viewId, const Value& arguments)> create;
  std::function<void(std::int64_t viewId)> release;
};

class PlatformViews {
 public:
  struct Created {
    std::int64_t viewId = 0;
    QObject* view = nullptr;
  };

  // A factory that is null removes the type's registration.
  void registerFactory(std::string type, std::optional<PlatformViewFactory> factory);
  bool hasFactory(std::string_view type) const;
  // Absent when no factory serves the type or it made nothing.
  std::optional<Created> create(std::string_view type, const Value& arguments);
  void release(std::string_view type, std::int64_t viewId);

 private:
  std::map<std::string, PlatformViewFactory, std::less<>> m_factories;
  std::int64_t m_nextViewId = 0;
};

}  // namespace trevix
