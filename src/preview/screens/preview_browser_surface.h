#pragma once

// One page view of the in-app preview browser, as the browser drives it: the native preview
// browser view over its per-view channel, or the embedded web view that stands in for it. The
// view's events go back to the browser's state (BrowserState) through its report functions.
//
// Lifetime: made by the browser's view for one page and dropped when the view goes or the
// page's origin changes; calls to a surface whose view is gone fail. Runs on the UI event loop.

#include "base/value.h"

#include <qcoro/qcorotask.h>

#include <QtGui/QColor>

#include <string>

namespace trevix {

class PreviewBrowserSurface {
 public:
  virtual ~PreviewBrowserSurface() = default;

  // Completes when the view has started the load; the view refuses addresses that are not http
  // or https.
  virtual QCoro::Task<void> loadRequest(std::string url) = 0;
  // The answer is ignored; errors are passed on.
  virtual QCoro::Task<void> runJavaScript(std::string script) = 0;
  // The page's result (a number, a text or null).
  virtual QCoro::Task<Value> evaluate(std::string script) = 0;
  virtual void setPhotoAccessEnabled(bool enabled) = 0;
  virtual void setPageZoom(double zoom) = 0;
  // The embedded web view's own background; the native view ignores it.
  virtual void setBackgroundColor(const QColor& color) = 0;
};

}  // namespace trevix
