#pragma once

// The preview resource as the chat screen shows it in place of its conversation. The preview
// feature brings it through the composition and the chat screen places it, since neither feature
// includes the other: whether a resource is open and the host its header names, its closing, and
// the QML view with the object it shows.
//
// Lifetime: made for one chat page and owned by it (a QObject child of the page); it notifies
// through changes() until it goes. Runs on the GUI thread.

#include "base/async/listenable.h"

#include <QtCore/QObject>
#include <QtCore/QUrl>

#include <functional>
#include <optional>
#include <string>

namespace trevix {

class PreviewResourceSurface {
 public:
  virtual ~PreviewResourceSurface() = default;

  // The open resource's host label; none while no resource is open.
  virtual std::optional<std::string> hostLabel() const = 0;
  virtual Listenable& changes() = 0;
  virtual void close() = 0;

  // The object the view shows, which names that view as its `view` property (the same as view()):
  // a component with a required `scope` property (this object) and the properties `wide` and
  // `interactive`, which the chat screen binds.
  virtual QObject* viewObject() = 0;
  virtual QUrl view() const = 0;
};

// Makes the surface of one chat page, a child of `parent`.
using PreviewResourceSurfaceFactory = std::function<PreviewResourceSurface*(QObject* parent)>;

}  // namespace trevix
